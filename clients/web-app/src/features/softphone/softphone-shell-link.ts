// The page's half of the softphone contract with the desktop shell: every state change goes to
// `report_softphone_state`, and Accept or Decline on the shell's notification comes back as
// "incoming-call-action". Lives as long as the application.

import { DESKTOP_COMMANDS } from "@/contracts/desktop-bridge/names";
import type { CallController } from "@/phone/telephony/call-controller";
import type { TelephonyAdapter } from "@/phone/telephony/types";
import { INCOMING_CALL_ACTION_EVENT, incomingCallActionEffect } from "./model/incoming-call-action";
import { type CallerContact, SoftphoneStateReporter } from "./model/softphone-state-reporter";

export interface ShellCommands {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<() => void>;
}

export function linkSoftphoneToShell(
  shell: ShellCommands,
  adapter: TelephonyAdapter,
  controller: CallController,
  lookUpCaller?: (remote: string) => Promise<CallerContact | null>,
): () => void {
  const reporter = new SoftphoneStateReporter({
    send: (state) => shell.invoke(DESKTOP_COMMANDS.reportSoftphoneState, { state }),
    lookUpCaller,
  });
  reporter.start();
  const unsubscribes = [
    adapter.onRegistrationState((registration) => reporter.registrationChanged(registration)),
    adapter.onCallState((call) => reporter.callChanged(call)),
  ];
  let unlisten: (() => void) | null = null;
  let stopped = false;
  shell
    .listen(INCOMING_CALL_ACTION_EVENT, (payload) => {
      const effect = incomingCallActionEffect(payload, controller.getState().call);
      if (effect === "accept") void controller.accept();
      else if (effect === "decline") void controller.hangup();
    })
    .then((stop) => {
      if (stopped) stop();
      else unlisten = stop;
    })
    .catch((error: unknown) => console.warn("[desktop-shell] cannot listen to incoming-call-action", error));
  return () => {
    stopped = true;
    reporter.stop();
    unsubscribes.forEach((unsubscribe) => unsubscribe());
    unlisten?.();
  };
}
