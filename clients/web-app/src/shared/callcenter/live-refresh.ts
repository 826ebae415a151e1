// When the live board (and the Queue screen) read their data again: at once, every 5 s while the
// page is visible, on focus and when the page shows again, and after real-time hints, which
// gather: a read 250 ms after a hint (moved on by the next one, but never later than 500 ms after
// the first of a burst) and a trailing read 1.5 s after the last. One read runs at a time; a read
// asked for meanwhile runs once more when it ends.

import { type Clock, systemClock } from "../time/clock";

export const LIVE_PERIOD_MS = 5_000;
export const HINT_DELAY_MS = 250;
export const HINT_CAP_MS = 500;
export const HINT_TRAILING_MS = 1_500;
export const STALE_AFTER_MS = 10_000;

export function isStale(lastReadAt: number | null, now: number): boolean {
  return lastReadAt === null || now - lastReadAt > STALE_AFTER_MS;
}

export class LiveRefreshScheduler {
  private readonly clock: Clock;
  private running = false;
  private visible = true;
  private reading = false;
  private again = false;
  private periodic: unknown = null;
  private hintTimer: unknown = null;
  private trailingTimer: unknown = null;
  private burstStartedAt: number | null = null;

  constructor(
    private readonly read: () => Promise<unknown>,
    clock: Clock = systemClock,
  ) {
    this.clock = clock;
  }

  start(visible: boolean): void {
    if (this.running) return;
    this.running = true;
    this.visible = visible;
    this.request();
    this.schedulePeriodic();
  }

  stop(): void {
    this.running = false;
    for (const timer of [this.periodic, this.hintTimer, this.trailingTimer]) if (timer !== null) this.clock.clearTimeout(timer);
    this.periodic = this.hintTimer = this.trailingTimer = null;
    this.burstStartedAt = null;
    this.again = false;
  }

  // The page became visible or hidden; showing it again reads at once.
  setVisible(visible: boolean): void {
    if (visible === this.visible) return;
    this.visible = visible;
    if (!this.running) return;
    if (visible) this.request();
    this.schedulePeriodic();
  }

  focused(): void {
    if (this.running) this.request();
  }

  // A real-time publication that concerns the board.
  hint(): void {
    if (!this.running) return;
    const now = this.clock.now();
    this.burstStartedAt ??= now;
    const due = Math.min(now + HINT_DELAY_MS, this.burstStartedAt + HINT_CAP_MS);
    if (this.hintTimer !== null) this.clock.clearTimeout(this.hintTimer);
    this.hintTimer = this.clock.setTimeout(() => {
      this.hintTimer = null;
      this.burstStartedAt = null;
      this.request();
    }, Math.max(0, due - now));
    if (this.trailingTimer !== null) this.clock.clearTimeout(this.trailingTimer);
    this.trailingTimer = this.clock.setTimeout(() => {
      this.trailingTimer = null;
      this.request();
    }, HINT_TRAILING_MS);
  }

  request(): void {
    if (!this.running) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    void this.run();
  }

  private async run(): Promise<void> {
    this.reading = true;
    try {
      await this.read();
    } catch {
      // The data stays as it was (and ages into stale); the next read tries again.
    } finally {
      this.reading = false;
    }
    if (this.again && this.running) {
      this.again = false;
      void this.run();
    }
  }

  private schedulePeriodic(): void {
    if (this.periodic !== null) this.clock.clearTimeout(this.periodic);
    this.periodic = null;
    if (!this.running || !this.visible) return;
    this.periodic = this.clock.setTimeout(() => {
      this.periodic = null;
      this.request();
      this.schedulePeriodic();
    }, LIVE_PERIOD_MS);
  }
}
