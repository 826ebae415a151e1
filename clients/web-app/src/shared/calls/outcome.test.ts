import { describe, expect, it } from "vitest";
import { endDisposition, hangupCause, recentCallState, type EndedCallFacts } from "./outcome";

describe("call outcome", () => {
  it.each<[string, EndedCallFacts, string]>([
    ["a known cause wins", { reason: "remote", causeCode: "user_busy", connected: false }, "user_busy"],
    ["failed without a cause", { reason: "failed", connected: true }, "failed"],
    ["rejected without a cause", { reason: "rejected", connected: false }, "no_answer"],
    ["a connected call hung up here", { reason: "local", connected: true }, "normal_clearing"],
    ["a connected call hung up there", { reason: "remote", connected: true }, "normal_clearing"],
    ["a call hung up before an answer", { reason: "local", causeCode: null, connected: false }, "no_answer"],
    ["a call the far end left before an answer", { reason: "remote", connected: false }, "no_answer"],
  ])("hang-up cause: %s", (_name, call, cause) => {
    expect(hangupCause(call)).toBe(cause);
  });

  it.each([
    ["failed", "failed"],
    ["rejected", "rejected"],
    ["local", "ended"],
    ["remote", "ended"],
  ] as const)("disposition of reason %s is %s", (reason, disposition) => {
    expect(endDisposition(reason)).toBe(disposition);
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
