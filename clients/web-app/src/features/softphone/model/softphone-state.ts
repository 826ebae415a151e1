import { z } from "zod/mini";
import { partyLabels } from "@/shared/phone-numbers/phone-number";
import type { TelephonyCallState, TelephonyRegistrationState } from "@/phone/telephony/types";
import { isActiveCall } from "@/phone/telephony/types";

// What the page tells the desktop shell about itself: the tray status, the reload guard and the
// native incoming-call alert follow it.
export const softphoneStateSchema = z.object({
  callActive: z.boolean(),
  incoming: z.nullable(z.object({ callId: z.string(), caller: z.string() })),
  line: z.enum(["ready", "connecting", "offline"]),
});

export type SoftphoneState = z.infer<typeof softphoneStateSchema>;

export function buildSoftphoneState(
  call: TelephonyCallState,
  registration: TelephonyRegistrationState,
): SoftphoneState {
  let incoming: SoftphoneState["incoming"] = null;
  if (call.status === "ringing" && call.direction === "inbound") {
    // The native notification and the tray show the caller as the screens do.
    const party = partyLabels(call.displayName, call.remote);
    incoming = { callId: call.callId, caller: party.name ?? party.number };
  }
  return {
    callActive: isActiveCall(call),
    incoming,
    line:
      registration.status === "registered"
        ? "ready"
        : registration.status === "registering"
          ? "connecting"
          : "offline",
  };
}
