import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionState } from "@/shared/session/session-context";
import { usePageStorage } from "@/shared/storage/storage-context";
import { postCallReport } from "../api/call-reports";
import type { ReportableCall } from "../model/call-report";
import { CallReporter, type CallReporterStatus } from "../model/call-reporter";

interface CallReporterContextValue {
  /** Takes every call record the telephony adapter reports, with the caller number in use. */
  report(call: ReportableCall, ownNumber: string | null): void;
  /** Resolves once the ended reports taken so far are stored and sent, or failed to send. */
  settle(): Promise<void>;
  status: CallReporterStatus;
}

const CallReporterContext = createContext<CallReporterContextValue | null>(null);

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// One call reporter for the signed-in user and workspace (or a sessionless one that only says
// so), rebuilt when either changes.
export function CallReporterProvider({ children }: { children: ReactNode }) {
  const http = useHttpClient();
  const { session } = useSessionState();
  const storage = usePageStorage();
  const userId = session?.user.id ?? null;
  const workspaceId = session?.user.tenantId ?? null;
  const [status, setStatus] = useState<CallReporterStatus>({ kind: "idle" });
  const reporter = useRef<CallReporter | null>(null);

  useEffect(() => {
    setStatus({ kind: "idle" });
    const current = new CallReporter({
      session: userId && workspaceId ? { apiBase: http.baseUrl, workspaceId, userId } : null,
      send: (body) => postCallReport(http, body),
      store: storage.durable,
      legacyStorage: localStorageOrNull(),
      newId: () => crypto.randomUUID(),
      onOnline: (listener) => {
        window.addEventListener("online", listener);
        return () => window.removeEventListener("online", listener);
      },
      onStatus: setStatus,
      onStored: () => storage.health.succeeded(),
      onStoreFailed: (error) => storage.health.failed(error),
      warn: (message, detail) => console.warn(message, detail),
    });
    current.start();
    reporter.current = current;
    return () => {
      current.stop();
      if (reporter.current === current) reporter.current = null;
    };
  }, [http, storage, userId, workspaceId]);

  const report = useCallback((call: ReportableCall, ownNumber: string | null) => reporter.current?.report(call, ownNumber), []);
  const settle = useCallback(() => reporter.current?.settle() ?? Promise.resolve(), []);
  const value = useMemo(() => ({ report, settle, status }), [report, settle, status]);
  return <CallReporterContext.Provider value={value}>{children}</CallReporterContext.Provider>;
}

export function useCallReporter(): CallReporterContextValue {
  const value = useContext(CallReporterContext);
  if (!value) throw new Error("useCallReporter outside the CallReporterProvider");
  return value;
}
