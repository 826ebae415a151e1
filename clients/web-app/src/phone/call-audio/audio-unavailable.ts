import type { TelephonyCallState } from "../telephony/types";
import { isActiveCall } from "../telephony/types";

// What the person reads when a call could open no microphone or speaker.
export const AUDIO_UNAVAILABLE_TEXT =
  "No microphone or speaker is working for this call: the other person can't hear you, and you won't hear them. Connect a headset or check your sound settings, then call again.";
export const LAST_CALL_AUDIO_UNAVAILABLE_TEXT =
  "Your last call had no working microphone or speaker. Connect a headset or check your sound settings before your next call.";

// The warning for the call in view: the live call's, or the ended call's until the next one starts.
// Only for a call that connected: the devices open while a call is dialled, so a call that never
// connected ("Number not found", hung up while ringing) would otherwise warn about a conversation
// that never was.
export function audioWarning(call: TelephonyCallState): string | null {
  if (call.status === "idle" || !call.audioUnavailable || call.connectedAt === undefined) return null;
  return isActiveCall(call) ? AUDIO_UNAVAILABLE_TEXT : LAST_CALL_AUDIO_UNAVAILABLE_TEXT;
}
