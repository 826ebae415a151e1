import { describe, expect, it, vi } from "vitest";
import { StateCell } from "@/shared/state/state-cell";
import type { LineStartupState } from "./line-startup";
import { lineSettled, settledWithin } from "./line-settled";
import { UNREGISTERED } from "./types";

function lineState(change: Partial<LineStartupState>): LineStartupState {
  return {
    configSource: "pending",
    lineConfig: null,
    callerNumber: null,
    seatId: null,
    registration: UNREGISTERED,
    registrationRetry: { attempt: 0, nextAt: null, exhausted: false },
    loginUnreachable: false,
    othersCall: false,
    ...change,
  };
}

function fakeClock() {
  const timers: Array<{ at: number; run: () => void; done: boolean }> = [];
  let now = 0;
  return {
    now: () => now,
    setTimeout: (run: () => void, ms: number) => {
      const timer = { at: now + ms, run, done: false };
      timers.push(timer);
      return timer;
    },
    clearTimeout: (timer: unknown) => {
      (timer as { done: boolean }).done = true;
    },
    advance(ms: number) {
      now += ms;
      for (const timer of timers) {
        if (timer.done || timer.at > now) continue;
        timer.done = true;
        timer.run();
      }
    },
  };
}

describe("lineSettled", () => {
  it.each([
    ["registered", lineState({ configSource: "provisioned", registration: { status: "registered" } }), true],
    ["failed", lineState({ configSource: "provisioned", registration: { status: "failed", message: "x" } }), true],
    ["no line", lineState({ configSource: "no-line" }), true],
    ["settings unavailable", lineState({ configSource: "unavailable" }), true],
    ["registering", lineState({ configSource: "provisioned", registration: { status: "registering" } }), false],
    ["settings loading", lineState({}), false],
  ])("settles at once when the line is %s: %s", async (_name, state, settles) => {
    const clock = fakeClock();
    const cell = new StateCell(lineState({}));
    const done = vi.fn();
    void lineSettled(cell, clock, 5_000).then(done);
    cell.set(state);
    await Promise.resolve();
    expect(done).toHaveBeenCalledTimes(settles ? 1 : 0);
    expect(cell.listenerCount).toBe(settles ? 0 : 1);
  });

  it("settles after the limit when the line never answers, and stops listening", async () => {
    const clock = fakeClock();
    const cell = new StateCell(lineState({ registration: { status: "registering" } }));
    const done = vi.fn();
    void lineSettled(cell, clock, 5_000).then(done);
    clock.advance(4_999);
    await Promise.resolve();
    expect(done).not.toHaveBeenCalled();
    clock.advance(1);
    await Promise.resolve();
    expect(done).toHaveBeenCalledTimes(1);
    expect(cell.listenerCount).toBe(0);
  });

  it("settles for a line that was ready before anyone asked", async () => {
    const clock = fakeClock();
    const cell = new StateCell(lineState({ configSource: "provisioned", registration: { status: "registered" } }));
    await lineSettled(cell, clock);
    expect(cell.listenerCount).toBe(0);
  });
});

describe("settledWithin", () => {
  it.each([
    ["settles with the promise, before the limit", true, 1_000, true],
    ["waits for the promise until the limit", false, 14_999, false],
    ["settles at the limit when the promise never does", false, 15_000, true],
  ])("%s", async (_name, settle, advanceMs, settled) => {
    const clock = fakeClock();
    let resolve = () => {};
    const promise = new Promise<void>((r) => (resolve = r));
    const done = vi.fn();
    void settledWithin(promise, 15_000, clock).then(done);
    if (settle) resolve();
    clock.advance(advanceMs);
    await Promise.resolve();
    await Promise.resolve();
    expect(done).toHaveBeenCalledTimes(settled ? 1 : 0);
  });
});
