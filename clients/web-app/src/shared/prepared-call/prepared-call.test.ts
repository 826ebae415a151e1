import { describe, expect, it, vi } from "vitest";
import { PREPARED_CALL_FAILED, type PreparedCall, type PreparedCallClock, PreparedCallStore, placePreparedCall } from "./prepared-call";

function fakeClock(start = 1_000_000) {
  let now = start;
  const timers: Array<{ at: number; run: () => void; handle: number }> = [];
  let next = 1;
  const clock: PreparedCallClock & { advance(ms: number): void } = {
    now: () => now,
    setTimeout: (run, ms) => {
      const handle = next++;
      timers.push({ at: now + ms, run, handle });
      return handle;
    },
    clearTimeout: (handle) => {
      const index = timers.findIndex((t) => t.handle === handle);
      if (index >= 0) timers.splice(index, 1);
    },
    advance(ms) {
      now += ms;
      for (const timer of timers.filter((t) => t.at <= now)) {
        timers.splice(timers.indexOf(timer), 1);
        timer.run();
      }
    },
  };
  return clock;
}

const offer = (clock: { now(): number }, commandId = "c1", lastsMs = 60_000): PreparedCall => ({
  commandId,
  number: "+14155550142",
  contactId: null,
  clientName: "Claude",
  expiresAt: clock.now() + lastsMs,
});

const deps = (over: Partial<{ active: boolean; canDial: boolean; dial: (n: string) => Promise<boolean> }> = {}) => {
  const dial = vi.fn(over.dial ?? (async () => true));
  return { dial, callActive: () => over.active ?? false, canDial: () => over.canDial ?? true };
};

describe("a prepared call", () => {
  it("is offered until its command expires, then withdrawn", () => {
    const clock = fakeClock();
    const store = new PreparedCallStore(clock);
    const changes = vi.fn();
    store.subscribe(changes);
    expect(store.offer(offer(clock))).toBe(true);
    clock.advance(59_999);
    expect(store.getState()?.commandId).toBe("c1");
    clock.advance(1);
    expect(store.getState()).toBeNull();
    expect(changes).toHaveBeenCalledTimes(2);
  });

  it("is not taken when it has already expired, and a newer one replaces the one waiting", () => {
    const clock = fakeClock();
    const store = new PreparedCallStore(clock);
    expect(store.offer(offer(clock, "old", 0))).toBe(false);
    store.offer(offer(clock, "c1", 10_000));
    store.offer(offer(clock, "c2", 60_000));
    clock.advance(10_000);
    // The first offer's timer no longer withdraws the second.
    expect(store.getState()?.commandId).toBe("c2");
    store.withdraw("c1");
    expect(store.getState()?.commandId).toBe("c2");
  });

  it.each<[string, Parameters<typeof deps>[0], boolean]>([
    ["with no call active and the line ready", {}, true],
    ["while a call is active", { active: true }, false],
    ["while dialling is not allowed", { canDial: false }, false],
    ["when the dialler placed nothing", { dial: async () => false }, false],
    ["when placing threw", { dial: async () => Promise.reject(new Error("microphone")) }, false],
  ])("is placed only on confirmation %s", async (_name, over, placed) => {
    const clock = fakeClock();
    const store = new PreparedCallStore(clock);
    store.offer(offer(clock));
    const d = deps(over);
    const outcome = await placePreparedCall(store, "c1", d);
    expect(outcome).toEqual(placed ? { placed: true } : { placed: false, text: PREPARED_CALL_FAILED });
    // Placed, the offer is gone; refused, it stays for another try.
    expect(store.getState() === null).toBe(placed);
    const dialled = over?.active || over?.canDial === false ? 0 : 1;
    expect(d.dial).toHaveBeenCalledTimes(dialled);
    if (dialled) expect(d.dial).toHaveBeenCalledWith("+14155550142");
  });

  it("is never placed once expired or for another command", async () => {
    const clock = fakeClock();
    const store = new PreparedCallStore(clock);
    store.offer(offer(clock, "c1", 1000));
    const d = deps();
    expect(await placePreparedCall(store, "c2", d)).toEqual({ placed: false, text: PREPARED_CALL_FAILED });
    clock.advance(1000);
    expect(await placePreparedCall(store, "c1", d)).toEqual({ placed: false, text: PREPARED_CALL_FAILED });
    expect(d.dial).not.toHaveBeenCalled();
  });
});
