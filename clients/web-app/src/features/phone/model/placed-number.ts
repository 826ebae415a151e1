import { dialFailureText } from "@/phone/telephony/call-outcome";
import { type TelephonyCallState, isActiveCall } from "@/phone/telephony/types";
import type { DialEntry, PlacedNumber } from "@/shared/dial-intents/dial-entry";

// The dialler's number stays until its call connects: a call that fails before it connects gives
// the number back, so that a typo's "Number not found" is corrected rather than retyped.

// The ended call on record, whose end is not that of a call placed now.
export function endedCallId(call: TelephonyCallState): string | null {
  return call.status === "ended" ? call.callId : null;
}

// What a change of the call means for the number placed: its call has not settled yet, it connected
// or ended as calls do (the number is done with), or it failed before it connected.
export function placedNumberStep(placed: PlacedNumber, call: TelephonyCallState): "wait" | "done" | "give-back" {
  if (call.status === "idle" || (call.status === "ended" && call.callId === placed.endedBefore)) return "wait";
  if (isActiveCall(call)) return call.connectedAt !== undefined ? "done" : "wait";
  return dialFailureText(call) !== null ? "give-back" : "done";
}

// Every change of the call, for the number the entry placed.
export function followPlacedNumber(entry: DialEntry, call: TelephonyCallState): void {
  const placed = entry.placedCall();
  if (!placed) return;
  const step = placedNumberStep(placed, call);
  if (step !== "wait") entry.placedCallSettled(step === "give-back");
}
