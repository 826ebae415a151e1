import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answerQuitRequest, QUIT_WAIT_MS, type QuitRequestDeps } from "./quit-request";

function never(): Promise<void> {
  return new Promise<void>(() => {});
}

describe("answering the shell's quit request", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function deps(overrides: Partial<QuitRequestDeps>) {
    const steps: string[] = [];
    const all: QuitRequestDeps = {
      callActive: () => true,
      hangup: async () => void steps.push("hangup"),
      reportsSettled: async () => void steps.push("reports settled"),
      answer: async () => void steps.push("answer"),
      setTimeout: (callback, ms) => setTimeout(callback, ms),
      warn: (message) => void steps.push(`warn ${message}`),
      ...overrides,
    };
    return { all, steps };
  }

  it.each<[string, Partial<QuitRequestDeps>, string[], number]>([
    ["hangs up a call, waits for its report, then answers", {}, ["hangup", "reports settled", "answer"], 0],
    ["without a call only waits for reports still going out", { callActive: () => false }, ["reports settled", "answer"], 0],
    ["answers all the same when the report cannot go out in time", { reportsSettled: never }, ["hangup", "answer"], QUIT_WAIT_MS],
    ["answers all the same when the hang-up hangs", { hangup: never }, ["answer"], QUIT_WAIT_MS],
  ])("%s", async (_name, overrides, expected, answeredAt) => {
    const { all, steps } = deps(overrides);
    let answered = -1;
    const started = Date.now();
    const answer = all.answer;
    all.answer = async () => {
      answered = Date.now() - started;
      return answer();
    };
    void answerQuitRequest(all);
    await vi.advanceTimersByTimeAsync(QUIT_WAIT_MS + 1000);
    expect(steps).toEqual(expected);
    expect(answered).toBe(answeredAt);
  });

  it("answers after a failed hang-up, and says a failed answer in the log", async () => {
    const { all, steps } = deps({
      hangup: () => Promise.reject(new Error("gone")),
      answer: () => Promise.reject("unknown command"),
    });
    await answerQuitRequest(all);
    expect(steps).toEqual(["warn [desktop-shell] ending the call before the quit failed", "warn [desktop-shell] ready_to_quit failed"]);
  });
});
