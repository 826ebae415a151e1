import { z } from "zod/mini";
import { DESKTOP_EVENTS } from "@/contracts/desktop-bridge/names";
import type { TelephonyCallState } from "@/phone/telephony/types";

export const INCOMING_CALL_ACTION_EVENT = DESKTOP_EVENTS.incomingCallAction;

export const incomingCallActionSchema = z.object({ action: z.string(), callId: z.string() });

// What the shell's Accept or Decline on its notification asks of the current call: only for the
// ringing inbound call with that id; anything else is dropped.
export function incomingCallActionEffect(payload: unknown, call: TelephonyCallState): "accept" | "decline" | null {
  const parsed = incomingCallActionSchema.safeParse(payload);
  if (!parsed.success) return null;
  if (call.status !== "ringing" || call.direction !== "inbound" || call.callId !== parsed.data.callId) return null;
  return parsed.data.action === "accept" || parsed.data.action === "decline" ? parsed.data.action : null;
}
