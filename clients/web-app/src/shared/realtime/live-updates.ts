// Whether live updates reach the page: paused once the real-time connection has been down (or not
// up yet) for more than a few seconds, so that a reconnect that takes a moment says nothing.
import { type Clock, systemClock } from "../time/clock";
import type { RealtimeConnectionState } from "./realtime-client";

export const LIVE_UPDATES_PAUSED_TEXT = "Live updates paused";
export const PAUSED_AFTER_MS = 5_000;

export class LiveUpdates {
  private paused = false;
  private timer: unknown = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly clock: Clock = systemClock) {}

  isPaused = (): boolean => this.paused;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The connection's state; a connection that is wanted and not connected starts the wait. */
  connection(state: RealtimeConnectionState): void {
    if (state === "connected") {
      this.cancel();
      this.set(false);
    } else if (this.timer === null && !this.paused) {
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        this.set(true);
      }, PAUSED_AFTER_MS);
    }
  }

  /** No connection is wanted (signed out): nothing is paused. */
  stopped(): void {
    this.cancel();
    this.set(false);
  }

  private cancel(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private set(paused: boolean): void {
    if (paused === this.paused) return;
    this.paused = paused;
    for (const listener of [...this.listeners]) listener();
  }
}
