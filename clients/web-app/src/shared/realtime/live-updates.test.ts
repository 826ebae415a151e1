import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LiveUpdates, PAUSED_AFTER_MS } from "./live-updates";

describe("live updates", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("say nothing for a reconnect that takes a moment", () => {
    const live = new LiveUpdates();
    live.connection("connecting");
    vi.advanceTimersByTime(PAUSED_AFTER_MS - 1);
    live.connection("connected");
    vi.advanceTimersByTime(PAUSED_AFTER_MS * 2);
    expect(live.isPaused()).toBe(false);
  });

  it("are paused once the connection has been down for a few seconds, and go on when it is back", () => {
    const live = new LiveUpdates();
    const heard: boolean[] = [];
    live.subscribe(() => heard.push(live.isPaused()));
    live.connection("connected");
    live.connection("connecting");
    live.connection("disconnected");
    live.connection("connecting");
    vi.advanceTimersByTime(PAUSED_AFTER_MS);
    expect(live.isPaused()).toBe(true);
    live.connection("connected");
    expect(heard).toEqual([true, false]);
  });

  it("are not paused while no connection is wanted", () => {
    const live = new LiveUpdates();
    live.connection("connecting");
    vi.advanceTimersByTime(PAUSED_AFTER_MS);
    expect(live.isPaused()).toBe(true);
    live.stopped();
    expect(live.isPaused()).toBe(false);
    live.connection("disconnected");
    live.stopped();
    vi.advanceTimersByTime(PAUSED_AFTER_MS * 2);
    expect(live.isPaused()).toBe(false);
  });
});
