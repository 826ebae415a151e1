import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionState, useSessionStore } from "@/shared/session/session-context";
import { usePageStorage } from "@/shared/storage/storage-context";
import { useLineAnswered } from "@/shared/start-order/line-answered";
import { desktopHost, invoke } from "@/shared/desktop/bridge";
import { DESKTOP_COMMANDS } from "@/contracts/desktop-bridge/names";
import { z } from "zod/mini";
import type { ReportableCall } from "../model/call-report";
import type { CallReporter, CallReporterStatus } from "../model/call-reporter";

// The reporter's code comes once the line has answered (no call is placed or taken before); what
// it is handed meanwhile waits for it.
const reporterCode = () =>
  Promise.all([import("../model/call-reporter"), import("../api/call-reports"), desktopHost() ? lastAliveDuringCall() : null]);

interface Reporting {
  reporter: CallReporter | null;
  waiting: Array<[ReportableCall, string | null]>;
  loaded: Promise<void> | null;
}

/** The user and workspace a call belongs to. */
export interface CallOwner {
  userId: string;
  workspaceId: string;
}

interface CallReporterContextValue {
  /** Takes every call record the telephony adapter reports, with the caller number in use. */
  report(call: ReportableCall, ownNumber: string | null): void;
  /**
   * Stores the ended report of a call that belongs to someone no longer signed in (their session
   * expired during it): it is sent once they sign in again, never with another user's session.
   */
  storeForOwner(owner: CallOwner, call: ReportableCall, ownNumber: string | null): void;
  /** Resolves once the ended reports taken so far are stored and sent, or failed to send. */
  settle(): Promise<void>;
  status: CallReporterStatus;
}

const CallReporterContext = createContext<CallReporterContextValue | null>(null);

const aliveReplySchema = z.nullable(z.number());

// The desktop program's word on when its previous run, stopped during a call, was last alive; a
// program that cannot tell leaves the page's own last sighting.
async function lastAliveDuringCall(): Promise<number | null> {
  try {
    const parsed = aliveReplySchema.safeParse(await invoke<unknown>(DESKTOP_COMMANDS.lastAliveDuringCall));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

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
  const sessions = useSessionStore();
  const storage = usePageStorage();
  const userId = session?.user.id ?? null;
  const workspaceId = session?.user.tenantId ?? null;
  const [status, setStatus] = useState<CallReporterStatus>({ kind: "idle" });
  const lineAnswered = useLineAnswered();
  const reporting = useRef<Reporting | null>(null);
  // Handed over before the line answered (none in practice: no call comes before).
  const early = useRef<Array<[ReportableCall, string | null]>>([]);

  useEffect(() => {
    if (!lineAnswered) return;
    setStatus({ kind: "idle" });
    let live = true;
    const current: Reporting = { reporter: null, waiting: early.current.splice(0), loaded: null };
    current.loaded = reporterCode().then(
      ([{ CallReporter }, { postCallReport }, aliveAt]) => {
        // A sign-out while the code came (before this effect's cleanup): a reporter for the user
        // who left would send their stored reports without the session.
        if (!live || (userId !== null && sessions.getState().session?.user.id !== userId)) return;
        const reporter = new CallReporter({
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
          lastAliveDuringCall: aliveAt,
        });
        reporter.start();
        current.reporter = reporter;
        for (const [call, ownNumber] of current.waiting.splice(0)) reporter.report(call, ownNumber);
      },
      (error: unknown) => console.warn("[call-reports] the reporter's code could not be loaded", error),
    );
    reporting.current = current;
    return () => {
      live = false;
      current.reporter?.stop();
      if (reporting.current === current) reporting.current = null;
    };
  }, [http, storage, sessions, userId, workspaceId, lineAnswered]);

  const report = useCallback((call: ReportableCall, ownNumber: string | null) => {
    const current = reporting.current;
    if (!current) early.current.push([call, ownNumber]);
    else if (current.reporter) current.reporter.report(call, ownNumber);
    else current.waiting.push([call, ownNumber]);
  }, []);
  const storeForOwner = useCallback(
    (owner: CallOwner, call: ReportableCall, ownNumber: string | null) => {
      if (call.status !== "ended") return;
      void reporterCode().then(
        ([{ CallReporter }]) => {
          const reporter = new CallReporter({
            session: { apiBase: http.baseUrl, workspaceId: owner.workspaceId, userId: owner.userId },
            // Never sent from here: only the owner's own session sends it.
            send: () => Promise.reject(new Error("not_signed_in")),
            store: storage.durable,
            newId: () => crypto.randomUUID(),
            onOnline: () => () => {},
            onStored: () => storage.health.succeeded(),
            onStoreFailed: (error) => storage.health.failed(error),
            warn: (message, detail) => {
              if (!(detail instanceof Error && detail.message === "not_signed_in")) console.warn(message, detail);
            },
          });
          reporter.report(call, ownNumber);
          void reporter.settle().finally(() => reporter.stop());
        },
        (error: unknown) => console.warn("[call-reports] the reporter's code could not be loaded", error),
      );
    },
    [http, storage],
  );
  const settle = useCallback(async () => {
    const current = reporting.current;
    if (!current) return;
    if (!current.reporter && current.waiting.length > 0) await current.loaded;
    await current.reporter?.settle();
  }, []);
  const value = useMemo(() => ({ report, storeForOwner, settle, status }), [report, storeForOwner, settle, status]);
  return <CallReporterContext.Provider value={value}>{children}</CallReporterContext.Provider>;
}

export function useCallReporter(): CallReporterContextValue {
  const value = useContext(CallReporterContext);
  if (!value) throw new Error("useCallReporter outside the CallReporterProvider");
  return value;
}
