import { type ReactNode, createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionState, useSessionStore } from "@/shared/session/session-context";
import { useLineAnswered } from "@/shared/start-order/line-answered";
import { useTelephony } from "@/phone/telephony/telephony-context";
import type { TransferController, TransferState } from "../model/transfer-controller";

interface TransferContextValue {
  controller: TransferController;
  // The panel with the targets is open on the call stage.
  pickerOpen: boolean;
  setPickerOpen(open: boolean): void;
}

const TransferContext = createContext<TransferContextValue | null>(null);

// The controller's code comes once the line has answered: no call is placed or taken before.
const transferCode = () => Promise.all([import("../model/transfer-controller"), import("../api/transfers")]);

// One transfer controller for the signed-in user, following every call of the adapter.
export function TransferProvider({ children }: { children: ReactNode }) {
  const http = useHttpClient();
  const sessions = useSessionStore();
  const { session } = useSessionState();
  const { adapter } = useTelephony();
  const lineAnswered = useLineAnswered();
  const identity = session ? `${session.user.tenantId}/${session.user.id}` : "";
  const [controller, setController] = useState<TransferController | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  // A new controller for each signed-in user.
  useEffect(() => {
    if (!lineAnswered) return;
    let live = true;
    let stop: (() => void) | null = null;
    void transferCode().then(
      ([{ TransferController }, { transferApi }]) => {
        if (!live) return;
        const current = new TransferController({
          backend: transferApi(http),
          adapter,
          hasAccessToken: () => Boolean(sessions.getState().session?.accessToken),
        });
        const stopCalls = adapter.onCallState((call) => {
          current.callChanged(call);
          if (call.status === "idle" || call.status === "ended") setPickerOpen(false);
        });
        stop = () => {
          stopCalls();
          current.dispose();
        };
        setController(current);
      },
      (error: unknown) => console.warn("[transfer] the transfer code could not be loaded", error),
    );
    return () => {
      live = false;
      stop?.();
      setController(null);
    };
  }, [http, adapter, sessions, identity, lineAnswered]);
  const value = useMemo(() => (controller ? { controller, pickerOpen, setPickerOpen } : null), [controller, pickerOpen]);
  return <TransferContext.Provider value={value}>{children}</TransferContext.Provider>;
}

// Whether the transfer controller is there (its code has come).
export function useTransferLoaded(): boolean {
  return useContext(TransferContext) !== null;
}

export function useTransfer(): TransferContextValue & { state: TransferState } {
  const value = useContext(TransferContext);
  if (!value) throw new Error("useTransfer outside the TransferProvider");
  const state = useSyncExternalStore(
    (onChange) => value.controller.subscribe(() => onChange()),
    () => value.controller.getState(),
    () => value.controller.getState(),
  );
  return { ...value, state };
}
