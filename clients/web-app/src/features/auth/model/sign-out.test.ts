import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CALL_NOT_ENDED_TEXT, SIGN_OUT_WAIT_MS, type SignOutDeps, signOutEndingCall } from "./sign-out";

function never(): Promise<void> {
  return new Promise<void>(() => {});
}

describe("signing out during a call", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function deps(overrides: Partial<SignOutDeps> & { endsCall?: boolean } = {}) {
    const steps: string[] = [];
    let active = true;
    const all: SignOutDeps = {
      callActive: () => active,
      hangup: async () => {
        steps.push("hangup");
        if (overrides.endsCall ?? true) active = false;
      },
      reportsSettled: async () => void steps.push("reports settled"),
      endSession: () => void steps.push("session ended"),
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      warn: (message) => void steps.push(`warn ${message}`),
      ...overrides,
    };
    return { all, steps, setActive: (value: boolean) => (active = value) };
  }

  it.each<[string, Partial<SignOutDeps> & { endsCall?: boolean }, string[], number]>([
    ["ends the call, waits for its report, then ends the session", {}, ["hangup", "reports settled", "session ended"], 0],
    ["without a call waits only for reports still going out", { callActive: () => false }, ["reports settled", "session ended"], 0],
    ["ends the session all the same when the report cannot go out in time", { reportsSettled: never }, ["hangup", "session ended"], SIGN_OUT_WAIT_MS],
  ])("%s", async (_name, overrides, expected, endedAt) => {
    const { all, steps } = deps(overrides);
    let ended = -1;
    const started = Date.now();
    const endSession = all.endSession;
    all.endSession = () => {
      ended = Date.now() - started;
      endSession();
    };
    const done = signOutEndingCall(all);
    await vi.advanceTimersByTimeAsync(SIGN_OUT_WAIT_MS * 3);
    await done;
    expect(steps).toEqual(expected);
    expect(ended).toBe(endedAt);
  });

  it.each<[string, Partial<SignOutDeps> & { endsCall?: boolean }]>([
    ["a hang-up that did not end the call", { endsCall: false }],
    ["a hang-up that never answers", { hangup: never }],
    ["a hang-up that failed", { hangup: () => Promise.reject(new Error("gone")) }],
  ])("keeps the person signed in after %s, and says the call did not end", async (_name, overrides) => {
    const { all, steps } = deps(overrides);
    const done = signOutEndingCall(all);
    const outcome = expect(done).rejects.toThrow(CALL_NOT_ENDED_TEXT);
    await vi.advanceTimersByTimeAsync(SIGN_OUT_WAIT_MS * 3);
    await outcome;
    expect(steps).not.toContain("session ended");
  });
});
