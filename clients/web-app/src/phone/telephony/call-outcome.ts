// How an ended call is told: the dialler's text after a failed outbound call, and the hang-up
// cause and disposition that call reports and recent calls carry (rules in shared/calls/outcome).

import { type EndDisposition, endDisposition as endDispositionOf, hangupCause as hangupCauseOf } from "@/shared/calls/outcome";
import type { CallEndCause, EndedCall } from "./types";

export const DIAL_WATCHDOG_MS = 30_000;

export const PROVIDER_MICROPHONE_TEXTS = {
  denied: "Microphone blocked. Allow microphone access for Velmara in your browser and system settings, then call again.",
  missing: "No microphone found. Connect a microphone, then call again.",
  failed: "Could not start the microphone. Close other apps using it, then call again.",
} as const;

const SDK_CAUSE_TEXTS: Record<string, string> = {
  "42001": PROVIDER_MICROPHONE_TEXTS.denied,
  media_microphone_permission_denied: PROVIDER_MICROPHONE_TEXTS.denied,
  "42002": PROVIDER_MICROPHONE_TEXTS.missing,
  media_device_not_found: PROVIDER_MICROPHONE_TEXTS.missing,
  "42003": PROVIDER_MICROPHONE_TEXTS.failed,
  media_get_user_media_failed: PROVIDER_MICROPHONE_TEXTS.failed,
};

const CARRIER_CAUSE_TEXTS: Record<string, string> = {
  call_rejected: "Call rejected by carrier",
  gateway_down: "Carrier unavailable",
  user_busy: "Number is busy",
  unallocated_number: "Number is unallocated",
  no_user_response: "No answer",
  normal_temporary_failure: "Temporary carrier failure",
};

// What the final SIP status that refused a call means to the person, and the cause code reports
// and recent calls carry for it.
const SIP_STATUS_OUTCOMES: ReadonlyArray<{ statuses: readonly number[]; text: string; code: string }> = [
  { statuses: [486, 600], text: "Busy", code: "user_busy" },
  { statuses: [404, 410, 484, 604], text: "Number not found", code: "unallocated_number" },
  { statuses: [603], text: "Declined", code: "call_rejected" },
  { statuses: [408, 480], text: "No answer", code: "no_user_response" },
];

function sipStatusOutcome(status: number) {
  return SIP_STATUS_OUTCOMES.find((outcome) => outcome.statuses.includes(status));
}

// The end cause of a call the far end or the network refused with a final SIP status.
export function sipEndCause(status: number): CallEndCause {
  return { code: sipStatusOutcome(status)?.code ?? "provider_failure", source: "sip", sipCode: status };
}

// The dialler's text for an outbound call that failed before it connected; null for any other end.
export function dialFailureText(call: EndedCall): string | null {
  if (call.direction !== "outbound" || call.reason !== "failed" || call.connectedAt) return null;
  const cause = call.cause;
  if (!cause) return "Call failed";
  if (cause.source === "sip") return (cause.sipCode !== undefined && sipStatusOutcome(cause.sipCode)?.text) || "Call failed";
  if (cause.code === "client_dial_timeout") {
    return `No response from the carrier after ${DIAL_WATCHDOG_MS / 1000} s`;
  }
  if (cause.source === "sdk") return SDK_CAUSE_TEXTS[cause.code] ?? "Call failed";
  const text = CARRIER_CAUSE_TEXTS[cause.code];
  if (!text) return "Call failed";
  return cause.sipCode !== undefined ? `${text} (SIP ${cause.sipCode})` : text;
}

// The cause of a call the core ended because the far end stopped answering or sending audio.
export const CONNECTION_LOST_CAUSE: CallEndCause = Object.freeze({ code: "connection_lost", source: "client" });
export const CALL_LOST_TEXT = "The call was lost.";

// The dialler's text for an ended call: a lost call (whatever its direction), else an outbound
// call that failed before it connected; null for any other end.
export function endedCallText(call: EndedCall): string | null {
  if (call.reason === "failed" && call.cause?.code === CONNECTION_LOST_CAUSE.code) return CALL_LOST_TEXT;
  return dialFailureText(call);
}

// The ended call's hang-up cause and disposition, as call reports and recent calls carry them.
export function hangupCause(call: EndedCall): string {
  return hangupCauseOf({ reason: call.reason, direction: call.direction, causeCode: call.cause?.code ?? null, connected: Boolean(call.connectedAt) });
}

export function endDisposition(call: EndedCall): EndDisposition {
  return endDispositionOf({ reason: call.reason, direction: call.direction, connected: Boolean(call.connectedAt) });
}
