import { describe, expect, it } from "vitest";
import { endDisposition, hangupCause, recentCallState, type EndedCallFacts } from "./outcome";

describe("call outcome", () => {
  it.each<[string, EndedCallFacts, string, string]>([
    ["a known cause wins", { reason: "remote", direction: "outbound", causeCode: "user_busy", connected: false }, "user_busy", "ended"],
    ["failed without a cause", { reason: "failed", direction: "outbound", connected: true }, "failed", "failed"],
    ["rejected without a cause", { reason: "rejected", direction: "inbound", connected: false }, "no_answer", "rejected"],
    ["a connected call hung up here", { reason: "local", direction: "inbound", connected: true }, "normal_clearing", "ended"],
    ["a connected call hung up there", { reason: "remote", direction: "outbound", connected: true }, "normal_clearing", "ended"],
    ["a ringing call declined here", { reason: "local", direction: "inbound", causeCode: null, connected: false }, "no_answer", "rejected"],
    ["a call placed here and cancelled before an answer", { reason: "local", direction: "outbound", connected: false }, "originator_cancel", "ended"],
    ["a call the far end left before an answer", { reason: "remote", direction: "inbound", connected: false }, "no_answer", "ended"],
    ["a call the caller cancelled", { reason: "remote", direction: "inbound", causeCode: "originator_cancel", connected: false }, "originator_cancel", "ended"],
  ])("%s: cause and disposition", (_name, call, cause, disposition) => {
    expect(hangupCause(call)).toBe(cause);
    expect(endDisposition(call)).toBe(disposition);
  });

  it.each<[string | null, string | null, string]>([
    ["ended", "normal_clearing", "ended"],
    ["ended", null, "ended"],
    [null, null, "ended"],
    ["failed", "normal_clearing", "failed"],
    ["rejected", null, "failed"],
    ["ended", "USER_BUSY", "failed"],
    ["ended", "no-answer", "failed"],
    ["ended", "originator_cancel", "failed"],
    ["ended", "call_rejected", "failed"],
    ["ended", "client_dial_timeout", "failed"],
    ["ended", "sdk_error", "failed"],
    ["ended", "unallocated_number", "failed"],
    ["ended", "transferred", "ended"],
  ])("recents state of disposition %s and cause %s is %s", (disposition, cause, state) => {
    expect(recentCallState(disposition, cause)).toBe(state);
  });
});
