import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { WrapUpObligation } from "@/contracts/api/callcenter.schemas";
import { SUPERVISOR_FINISHED_TEXT, WrapUpWatcher, nextWrapUpRead } from "./wrap-up-watcher";

function obligation(id: string, status: WrapUpObligation["status"]): WrapUpObligation {
  return {
    id,
    callSessionId: `cs-${id}`,
    userId: "u-1",
    userName: "Alex Agent",
    queueId: "q-1",
    queueName: "Support",
    callerNumber: "+16175550163",
    status,
    openedAt: "2024-01-01T00:00:00.000Z",
    closedAt: null,
    closedByUserId: null,
    overrideReason: null,
  };
}

function setup(answers: WrapUpObligation[][]) {
  const reads: number[] = [];
  const watcher = new WrapUpWatcher({
    read: async () => {
      reads.push(Date.now());
      return answers.length > 1 ? answers.shift()! : answers[0]!;
    },
  });
  return { watcher, reads };
}

describe("wrap-up polling", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it.each([
    ["an open wrap-up", true, null, 0, 15_000],
    ["a call that ended 18.5 s ago", false, 0, 18_500, 1_500],
    ["a call that ended a moment more than 18.5 s ago", false, 0, 18_501, null],
    ["nothing open and no call", false, null, 0, null],
  ])("waits after %s", (_name, open, endedAt, now, delay) => {
    expect(nextWrapUpRead(open, endedAt, now)).toBe(delay);
  });

  it("reads once at start and every 15 s while a wrap-up is open", async () => {
    const { watcher, reads } = setup([[obligation("w1", "open")]]);
    watcher.start();
    await vi.advanceTimersByTimeAsync(45_000);
    expect(reads).toEqual([0, 15_000, 30_000, 45_000]);
    expect(watcher.getState().open.map((o) => o.id)).toEqual(["w1"]);
    watcher.stop();
  });

  it("reads every 1.5 s for 20 s after a call ends, then stops", async () => {
    const { watcher, reads } = setup([[]]);
    watcher.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(reads).toEqual([0]);
    watcher.callEnded();
    await vi.advanceTimersByTimeAsync(60_000);
    const after = reads.slice(1);
    expect(after[0]).toBe(10_000);
    expect(after.at(-1)).toBe(29_500);
    expect(after.every((at, i) => i === 0 || at - after[i - 1]! === 1500)).toBe(true);
    watcher.stop();
  });

  it("moves to 15 s reads once the back-end opens a wrap-up after the call", async () => {
    const { watcher, reads } = setup([[], [], [obligation("w1", "open")]]);
    watcher.start();
    await vi.advanceTimersByTimeAsync(0);
    watcher.callEnded();
    await vi.advanceTimersByTimeAsync(40_000);
    expect(reads).toEqual([0, 0, 1500, 16_500, 31_500]);
    watcher.stop();
  });

  it("tells the user once when a supervisor finished an open wrap-up, but not for their own", async () => {
    const { watcher } = setup([[obligation("w1", "open"), obligation("w2", "open")], [obligation("w1", "overridden"), obligation("w2", "open")]]);
    watcher.start();
    await vi.advanceTimersByTimeAsync(0);
    watcher.completed("w2");
    await vi.advanceTimersByTimeAsync(0);
    expect(watcher.getState().notice).toBe(SUPERVISOR_FINISHED_TEXT);
    watcher.dismissNotice();
    watcher.refresh();
    await vi.advanceTimersByTimeAsync(0);
    expect(watcher.getState().notice).toBeNull();
    watcher.stop();
  });
});
