import { describe, expect, it } from "vitest";
import { recentCallState } from "@/shared/calls/outcome";
import { dialFailureText, endDisposition, hangupCause, sipEndCause } from "./call-outcome";
import type { CallEndCause, EndedCall } from "./types";

function ended(patch: Partial<EndedCall> = {}): EndedCall {
  return {
    callId: "c1",
    direction: "outbound",
    remote: "+15551234567",
    startedAt: "2024-01-01T00:00:00.000Z",
    status: "ended",
    reason: "failed",
    endedAt: "2024-01-01T00:00:05.000Z",
    ...patch,
  };
}

const provider = (code: string, sipCode?: number): CallEndCause => ({
  code,
  source: "provider",
  ...(sipCode !== undefined ? { sipCode } : {}),
});

describe("the dialler's text after a failed outbound call", () => {
  it.each<[string, CallEndCause | undefined, string]>([
    ["no cause", undefined, "Call failed"],
    ["the dial watchdog", { code: "client_dial_timeout", source: "client" }, "No response from the carrier after 30 s"],
    ["a busy number with its SIP code", provider("user_busy", 486), "Number is busy (SIP 486)"],
    ["a busy number without a SIP code", provider("user_busy"), "Number is busy"],
    ["a carrier rejection", provider("call_rejected", 603), "Call rejected by carrier (SIP 603)"],
    ["a gateway down", provider("gateway_down", 502), "Carrier unavailable (SIP 502)"],
    ["an unallocated number", provider("unallocated_number", 404), "Number is unallocated (SIP 404)"],
    ["no answer", provider("no_user_response", 480), "No answer (SIP 480)"],
    ["a temporary failure", provider("normal_temporary_failure"), "Temporary carrier failure"],
    ["an unknown provider cause", provider("provider_failure", 500), "Call failed"],
    ["a blocked microphone (SDK code)", { code: "42001", source: "sdk" }, "Microphone blocked. Allow microphone access for Velmara in your browser and system settings, then call again."],
    ["a missing microphone (SDK name)", { code: "media_device_not_found", source: "sdk" }, "No microphone found. Connect a microphone, then call again."],
    ["a microphone that would not start", { code: "42003", source: "sdk" }, "Could not start the microphone. Close other apps using it, then call again."],
    ["another SDK error", { code: "40001", source: "sdk" }, "Call failed"],
    ["a busy far end (our own SIP core)", sipEndCause(486), "Busy"],
    ["a busy everywhere", sipEndCause(600), "Busy"],
    ["a number nobody has", sipEndCause(404), "Number not found"],
    ["a number that no longer exists", sipEndCause(410), "Number not found"],
    ["a declined call", sipEndCause(603), "Declined"],
    ["a call nobody answered", sipEndCause(480), "No answer"],
    ["a call the network stopped ringing", sipEndCause(408), "No answer"],
    ["another SIP refusal", sipEndCause(503), "Call failed"],
  ])("%s", (_name, cause, expected) => {
    expect(dialFailureText(ended(cause ? { cause } : {}))).toBe(expected);
  });

  it.each<[string, Partial<EndedCall>]>([
    ["an inbound call", { direction: "inbound" }],
    ["a call that connected", { connectedAt: "2024-01-01T00:00:01.000Z" }],
    ["a call the user ended", { reason: "local" }],
    ["a call the far end cancelled", { reason: "remote", cause: provider("originator_cancel") }],
  ])("shows nothing for %s", (_name, patch) => {
    expect(dialFailureText(ended({ cause: provider("user_busy", 486), ...patch }))).toBeNull();
  });
});

describe("hang-up cause, disposition and recents state", () => {
  it.each<[string, Partial<EndedCall>, string, string, string]>([
    ["a provider cause wins", { reason: "failed", cause: provider("user_busy", 486) }, "user_busy", "failed", "failed"],
    ["a failure without cause", { reason: "failed" }, "failed", "failed", "failed"],
    ["a rejected call", { reason: "rejected" }, "no_answer", "rejected", "failed"],
    ["a connected call ended here", { reason: "local", connectedAt: "x" }, "normal_clearing", "ended", "ended"],
    ["a connected call ended there", { reason: "remote", connectedAt: "x" }, "normal_clearing", "ended", "ended"],
    ["an unanswered call cancelled here", { reason: "local" }, "originator_cancel", "ended", "failed"],
    ["a ringing call declined here", { reason: "local", direction: "inbound" }, "no_answer", "rejected", "failed"],
    ["a call the caller cancelled", { reason: "remote", cause: provider("originator_cancel") }, "originator_cancel", "ended", "failed"],
    ["a busy far end (our own SIP core)", { reason: "failed", cause: sipEndCause(486) }, "user_busy", "failed", "failed"],
    ["a SIP refusal without a known cause", { reason: "failed", cause: sipEndCause(503) }, "provider_failure", "failed", "failed"],
  ])("%s", (_name, patch, cause, disposition, state) => {
    const call = ended(patch);
    expect(hangupCause(call)).toBe(cause);
    expect(endDisposition(call)).toBe(disposition);
    expect(recentCallState(endDisposition(call), hangupCause(call))).toBe(state);
  });

  it.each([
    ["ended", "NORMAL_CLEARING", "ended"],
    ["ended", "Call-Timeout", "failed"],
    ["ended", "FORBIDDEN", "failed"],
    ["ended", "no-answer", "failed"],
    ["ended", null, "ended"],
    ["rejected", "normal_clearing", "failed"],
  ])("disposition %s with cause %s is %s", (disposition, cause, expected) => {
    expect(recentCallState(disposition, cause)).toBe(expected);
  });
});
