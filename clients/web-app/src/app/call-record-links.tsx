import { useEffect } from "react";
import { useCallReporter } from "@/features/call-reports/hooks/call-reporter-provider";
import { useRecentsOnCallEnd } from "@/features/recents/hooks/use-recents-on-call-end";
import { useTelephony } from "@/shared/telephony/telephony-context";

// Hands every call record of the telephony adapter to the call reporter (with the caller number
// in use) and to the recent calls.
export function CallRecordLinks() {
  const { adapter, line } = useTelephony();
  const { report } = useCallReporter();
  const recents = useRecentsOnCallEnd();
  useEffect(
    () =>
      adapter.onCallState((call) => {
        report(call, line.getState().callerNumber);
        recents(call);
      }),
    [adapter, line, report, recents],
  );
  return null;
}
