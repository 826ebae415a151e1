import { type ReactNode, createContext, useContext, useEffect, useMemo, useRef } from "react";
import type { TelephonyCallState } from "@/phone/telephony/types";
import { CallReportHold } from "../model/report-hold";

type Sink = (call: TelephonyCallState) => void;

interface MonitoringContextValue {
  hold: CallReportHold<TelephonyCallState>;
  sink: { current: Sink | null };
}

const MonitoringContext = createContext<MonitoringContextValue | null>(null);

// The application's side of listen requests: call records pass through one hold, which keeps
// inbound records back while a request is pending and never lets a monitor leg's through.
export function MonitoringProvider({ children }: { children: ReactNode }) {
  const sink = useRef<Sink | null>(null);
  const value = useMemo(() => ({ hold: new CallReportHold<TelephonyCallState>((call) => sink.current?.(call)), sink }), []);
  return <MonitoringContext.Provider value={value}>{children}</MonitoringContext.Provider>;
}

function useMonitoringContext(): MonitoringContextValue {
  const value = useContext(MonitoringContext);
  if (!value) throw new Error("monitoring hooks outside the MonitoringProvider");
  return value;
}

// Where call records go: through the hold to `deliver` (the call reporter and the recent calls).
export function useHeldCallRecords(deliver: Sink): (call: TelephonyCallState) => void {
  const { hold, sink } = useMonitoringContext();
  useEffect(() => {
    sink.current = deliver;
    return () => {
      if (sink.current === deliver) sink.current = null;
    };
  }, [deliver, sink]);
  return useMemo(() => (call: TelephonyCallState) => hold.offer(call), [hold]);
}

export function useCallReportHold(): CallReportHold<TelephonyCallState> {
  return useMonitoringContext().hold;
}
