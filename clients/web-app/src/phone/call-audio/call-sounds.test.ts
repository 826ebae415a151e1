import { describe, expect, it } from "vitest";
import { CallSounds, QUIET_AFTER_MS } from "./call-sounds";

// A context that records what is asked of it; its clock stands still.
function fakeContext() {
  const node = () => ({ connect() {}, disconnect() {}, gain: { setValueAtTime() {}, linearRampToValueAtTime() {} }, frequency: { value: 0 }, start() {}, stop() {}, onended: null });
  const context = {
    state: "running" as AudioContextState,
    currentTime: 0,
    destination: {},
    suspends: 0,
    resumes: 0,
    createGain: node,
    createOscillator: node,
    suspend() {
      this.suspends += 1;
      this.state = "suspended";
      return Promise.resolve();
    },
    resume() {
      this.resumes += 1;
      this.state = "running";
      return Promise.resolve();
    },
  };
  return context;
}

function fakeClock() {
  let now = 0;
  let timers: Array<{ at: number; run: () => void }> = [];
  return {
    now: () => now,
    setTimeout: (run: () => void, ms: number) => {
      const timer = { at: now + ms, run };
      timers.push(timer);
      return timer;
    },
    clearTimeout: (timer: unknown) => {
      timers = timers.filter((t) => t !== timer);
    },
    advance(ms: number) {
      now += ms;
      const due = timers.filter((t) => t.at <= now);
      timers = timers.filter((t) => t.at > now);
      due.forEach((t) => t.run());
    },
  };
}

function sounds() {
  const context = fakeContext();
  const clock = fakeClock();
  const callSounds = new CallSounds(() => context as unknown as AudioContext, clock);
  return { context, clock, callSounds };
}

describe("the shared context of the call sounds", () => {
  it("goes quiet once its last sound has ended and the quiet time has passed", () => {
    const { context, clock, callSounds } = sounds();
    callSounds.playEndOfCall(); // 620 Hz for 140 ms, then 480 Hz at 170 ms for 140 ms
    clock.advance(310 + QUIET_AFTER_MS - 1);
    expect(context.suspends).toBe(0);
    clock.advance(1);
    expect(context.suspends).toBe(1);
  });

  it("wakes for the next sound, and a sound meanwhile moves the quiet time on", () => {
    const { context, clock, callSounds } = sounds();
    callSounds.playKeypad("5");
    clock.advance(QUIET_AFTER_MS);
    callSounds.playKeypad("6");
    clock.advance(QUIET_AFTER_MS);
    expect(context.suspends).toBe(0);
    clock.advance(110);
    expect(context.suspends).toBe(1);
    callSounds.playKeypad("7");
    expect(context.resumes).toBe(1);
    expect(context.state).toBe("running");
  });

  it("stays on while something listens to it, and goes quiet once it stops", () => {
    const { context, clock, callSounds } = sounds();
    const stop = callSounds.tap({} as AudioNode);
    callSounds.playConnect();
    clock.advance(10 * QUIET_AFTER_MS);
    expect(context.suspends).toBe(0);
    stop();
    clock.advance(QUIET_AFTER_MS);
    expect(context.suspends).toBe(1);
  });

  it("goes quiet after the first gesture made it, when no sound follows", () => {
    const { context, clock, callSounds } = sounds();
    const target = new EventTarget();
    callSounds.unlockOnFirstGesture(target as unknown as Window);
    target.dispatchEvent(new Event("pointerdown"));
    clock.advance(QUIET_AFTER_MS);
    expect(context.suspends).toBe(1);
  });
});
