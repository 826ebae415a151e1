import { useEffect } from "react";
import { invoke, listen } from "@/shared/desktop/bridge";
import { usePlatform } from "@/shared/platform/platform-context";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { useCallReporter } from "@/features/call-reports/hooks/call-reporter-provider";
import { answerQuitRequest, QUIT_REQUESTED_EVENT, READY_TO_QUIT_COMMAND } from "@/features/softphone/model/quit-request";

// In the desktop shell: when the program quits during a call, the call ends as the person's
// hang-up would and its report goes out before the shell exits.
export function DesktopQuitLink() {
  const { desktopShell } = usePlatform();
  const { controller } = useTelephony();
  const { settle } = useCallReporter();
  useEffect(() => {
    if (!desktopShell) return;
    let stop: (() => void) | null = null;
    let left = false;
    const onQuit = () =>
      void answerQuitRequest({
        callActive: () => isActiveCall(controller.getState().call),
        hangup: () => controller.hangup(),
        reportsSettled: settle,
        answer: () => invoke(READY_TO_QUIT_COMMAND),
        setTimeout: (callback, ms) => window.setTimeout(callback, ms),
        warn: (message, detail) => console.warn(message, detail),
      });
    listen(QUIT_REQUESTED_EVENT, onQuit)
      .then((unlisten) => (left ? unlisten() : (stop = unlisten)))
      .catch((error: unknown) => console.warn("[desktop-shell] cannot hear quit requests", error));
    return () => {
      left = true;
      stop?.();
    };
  }, [desktopShell, controller, settle]);
  return null;
}
