import { useCallback, useEffect } from "react";
import type { TelephonyCallState } from "@/phone/telephony/types";
import { useCallReporter } from "@/features/call-reports/hooks/call-reporter-provider";
import { useHeldCallRecords } from "@/features/monitoring/hooks/monitoring-provider";
import { useRecentsOnCallEnd } from "@/features/recents/hooks/use-recents-on-call-end";
import { useTelephony } from "@/phone/telephony/telephony-context";

// Hands every call record of the telephony adapter to the call reporter (with the caller number
// in use) and to the recent calls, through the monitoring's hold: a supervisor's listening legs
// are never reported, and inbound records wait while a listen request is pending.
export function CallRecordLinks() {
  const { adapter, line } = useTelephony();
  const { report } = useCallReporter();
  const recents = useRecentsOnCallEnd();
  const deliver = useCallback(
    (call: TelephonyCallState) => {
      report(call, line.getState().callerNumber);
      recents(call);
    },
    [line, report, recents],
  );
  const offer = useHeldCallRecords(deliver);
  useEffect(() => adapter.onCallState(offer), [adapter, offer]);
  return null;
}
