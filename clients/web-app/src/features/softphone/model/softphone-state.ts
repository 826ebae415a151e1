import { z } from "zod/mini";
import type { Contact } from "@/contracts/api/contacts.schemas";
import { callerLine, callerName } from "@/shared/contacts/caller-name";
import type { ActiveCall, TelephonyCallState, TelephonyRegistrationState } from "@/phone/telephony/types";
import { isActiveCall } from "@/phone/telephony/types";

// What the page tells the desktop shell about itself: the tray status, the reload guard and the
// native incoming-call alert follow it.
export const softphoneStateSchema = z.object({
  callActive: z.boolean(),
  incoming: z.nullable(z.object({ callId: z.string(), caller: z.string() })),
  line: z.enum(["ready", "connecting", "offline"]),
});

export type SoftphoneState = z.infer<typeof softphoneStateSchema>;

// The caller is the contact when there is one (null: none, or not looked up).
export function buildSoftphoneState(
  call: TelephonyCallState,
  registration: TelephonyRegistrationState,
  contact: Pick<Contact, "name" | "organizations"> | null = null,
): SoftphoneState {
  let incoming: SoftphoneState["incoming"] = null;
  if (isRingingIn(call)) {
    // The native notification and the tray name the caller as the incoming-call sheet does.
    incoming = { callId: call.callId, caller: callerLine(callerName(call.remote, call.displayName, contact)) };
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

export function isRingingIn(call: TelephonyCallState): call is ActiveCall {
  return call.status === "ringing" && call.direction === "inbound";
}
