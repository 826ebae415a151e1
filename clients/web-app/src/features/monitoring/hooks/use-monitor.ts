import { useEffect, useMemo, useSyncExternalStore } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { monitorApi } from "../api/monitors";
import { MonitorController, type MonitorState } from "../model/monitor-controller";
import { useCallReportHold } from "./monitoring-provider";

const NO_MONITOR: MonitorState = { target: null, monitor: null, pending: false, error: null };

// The monitor of one supervisor view; leaving the view ends it.
export function useMonitor(): { controller: MonitorController; state: MonitorState } {
  const http = useHttpClient();
  const { adapter, line, controller: calls } = useTelephony();
  const hold = useCallReportHold();
  const controller = useMemo(
    () =>
      new MonitorController({
        backend: monitorApi(http),
        adapter,
        registration: () => line.getState().registration,
        call: () => calls.getState().call,
        pendingMark: hold,
      }),
    [http, adapter, line, calls, hold],
  );
  useEffect(() => {
    const stop = adapter.onCallState((call) => controller.callChanged(call));
    return () => {
      stop();
      controller.leave();
    };
  }, [adapter, controller]);
  const state = useSyncExternalStore(
    (onChange) => controller.subscribe(() => onChange()),
    () => controller.getState(),
    () => NO_MONITOR,
  );
  return { controller, state };
}
