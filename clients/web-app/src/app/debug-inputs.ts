import { callReporterStatusText } from "@/features/call-reports/model/call-reporter";
import { useCallReporter } from "@/features/call-reports/hooks/call-reporter-provider";
import type { DebugLineInputs } from "@/features/debug/model/debug-line";

// The telephony mode this build selects.
const TELEPHONY_MODE = "telnyx-websocket";

// What the debug line shows: the line and the call as line start-up and the telephony adapter
// report them (before start-up has run: configuration pending, unregistered, no call), and the
// call reporter's status.
export function useDebugInputs(): DebugLineInputs {
  const { status } = useCallReporter();
  return {
    mode: TELEPHONY_MODE,
    configSource: "pending",
    registration: "unregistered",
    call: { status: "idle" },
    report: callReporterStatusText(status),
  };
}
