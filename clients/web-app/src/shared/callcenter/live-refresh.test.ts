import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LiveRefreshScheduler, isStale } from "./live-refresh";

// Reads are stamped with the fake time they started at.
function recorder(durationMs = 0) {
  const reads: number[] = [];
  const read = async () => {
    reads.push(Date.now());
    if (durationMs > 0) await new Promise((resolve) => setTimeout(resolve, durationMs));
  };
  return { reads, read };
}

describe("live board refresh", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it("reads at once, every 5 s while visible, never while hidden, and at once when shown again", async () => {
    const { reads, read } = recorder();
    const scheduler = new LiveRefreshScheduler(read);
    scheduler.start(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(reads).toEqual([0, 5000, 10_000]);
    scheduler.setVisible(false);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(reads).toHaveLength(3);
    scheduler.setVisible(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads.slice(3)).toEqual([30_000, 35_000]);
    scheduler.focused();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads.at(-1)).toBe(35_000);
    expect(reads).toHaveLength(6);
    scheduler.stop();
  });

  it.each([
    ["one hint", [100], [350, 1600]],
    ["a hint that moves the read on", [100, 300], [550, 1800]],
    ["a burst capped 500 ms after its first hint", [100, 300, 500], [600, 2000]],
    ["a long burst: the cap, then a new burst", [100, 300, 500, 700], [600, 950, 2200]],
  ])("%s", async (_name, hints, expected) => {
    const { reads, read } = recorder();
    const scheduler = new LiveRefreshScheduler(read);
    scheduler.start(false);
    for (const at of hints) {
      await vi.advanceTimersByTimeAsync(at - Date.now());
      scheduler.hint();
    }
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads.slice(1)).toEqual(expected);
    scheduler.stop();
  });

  it("runs one read at a time and once more for the requests that came meanwhile", async () => {
    const { reads, read } = recorder(400);
    const scheduler = new LiveRefreshScheduler(read);
    scheduler.start(false);
    await vi.advanceTimersByTimeAsync(100);
    scheduler.request();
    scheduler.request();
    scheduler.focused();
    await vi.advanceTimersByTimeAsync(2000);
    expect(reads).toEqual([0, 400]);
    scheduler.stop();
  });

  it.each([
    [null, 0, true],
    [0, 10_000, false],
    [0, 10_001, true],
  ])("data read at %s is stale at %s: %s", (readAt, now, stale) => {
    expect(isStale(readAt, now)).toBe(stale);
  });
});
