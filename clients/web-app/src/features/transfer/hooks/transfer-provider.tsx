import { type ReactNode, createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionState, useSessionStore } from "@/shared/session/session-context";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { transferApi } from "../api/transfers";
import { IDLE_TRANSFER, TransferController, type TransferState } from "../model/transfer-controller";

interface TransferContextValue {
  controller: TransferController;
  // The panel with the targets is open on the call stage.
  pickerOpen: boolean;
  setPickerOpen(open: boolean): void;
}

const TransferContext = createContext<TransferContextValue | null>(null);

// One transfer controller for the signed-in user, following every call of the adapter.
export function TransferProvider({ children }: { children: ReactNode }) {
  const http = useHttpClient();
  const sessions = useSessionStore();
  const { session } = useSessionState();
  const { adapter } = useTelephony();
  const identity = session ? `${session.user.tenantId}/${session.user.id}` : "";
  const controller = useMemo(
    () =>
      new TransferController({
        backend: transferApi(http),
        adapter,
        hasAccessToken: () => Boolean(sessions.getState().session?.accessToken),
      }),
    // A new controller for each signed-in user.
    [http, adapter, sessions, identity],
  );
  const [pickerOpen, setPickerOpen] = useState(false);
  useEffect(() => {
    const stop = adapter.onCallState((call) => {
      controller.callChanged(call);
      if (call.status === "idle" || call.status === "ended") setPickerOpen(false);
    });
    return () => {
      stop();
      controller.dispose();
    };
  }, [adapter, controller]);
  const value = useMemo(() => ({ controller, pickerOpen, setPickerOpen }), [controller, pickerOpen]);
  return <TransferContext.Provider value={value}>{children}</TransferContext.Provider>;
}

export function useTransfer(): TransferContextValue & { state: TransferState } {
  const value = useContext(TransferContext);
  if (!value) throw new Error("useTransfer outside the TransferProvider");
  const state = useSyncExternalStore(
    (onChange) => value.controller.subscribe(() => onChange()),
    () => value.controller.getState(),
    () => IDLE_TRANSFER,
  );
  return { ...value, state };
}
