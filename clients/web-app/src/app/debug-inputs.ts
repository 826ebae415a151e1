import { callReporterStatusText } from "@/features/call-reports/model/call-reporter";
import { useCallReporter } from "@/features/call-reports/hooks/call-reporter-provider";
import { type DebugLineInputs, registrationDebugText } from "@/features/debug/model/debug-line";
import { useCallState, useLineState, useTelephony } from "@/phone/telephony/telephony-context";

// What the debug line shows: the line and the call as line start-up and the telephony adapter
// report them, and the call reporter's status.
export function useDebugInputs(): DebugLineInputs {
  const { status } = useCallReporter();
  const { mode } = useTelephony();
  const line = useLineState();
  const { call } = useCallState();
  return {
    mode,
    configSource: line.configSource,
    registration: registrationDebugText(line.registration),
    call: call.status === "idle" ? { status: "idle" } : { status: call.status, direction: call.direction },
    report: callReporterStatusText(status),
  };
}
