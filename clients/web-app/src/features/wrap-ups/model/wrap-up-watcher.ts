// Follows the user's wrap-up obligations: every 15 s while one is open, else every 1.5 s for 20 s
// after a call ends (when the back-end opens one), and at once when the real-time service says
// one opened or closed. It tells whether a wrap-up holds the next call, and notices the open
// wrap-ups that a supervisor finished.

import type { WrapUpObligation } from "@/contracts/api/callcenter.schemas";
import { type Clock, systemClock } from "@/shared/time/clock";
import { StateCell } from "@/shared/state/state-cell";

export const OPEN_POLL_MS = 15_000;
export const AFTER_CALL_POLL_MS = 1_500;
export const AFTER_CALL_WINDOW_MS = 20_000;
export const SUPERVISOR_FINISHED_TEXT = "A supervisor finished a wrap-up for you.";

export interface WrapUpWatchState {
  obligations: WrapUpObligation[];
  open: WrapUpObligation[];
  // Shown once per wrap-up that a supervisor finished.
  notice: string | null;
  loaded: boolean;
}

// How long until the next read: null for none.
export function nextWrapUpRead(anyOpen: boolean, lastCallEndedAt: number | null, now: number): number | null {
  if (anyOpen) return OPEN_POLL_MS;
  if (lastCallEndedAt !== null && now + AFTER_CALL_POLL_MS - lastCallEndedAt <= AFTER_CALL_WINDOW_MS) return AFTER_CALL_POLL_MS;
  return null;
}

// The wrap-ups that were open at the last read and have since been finished by someone else's override.
export function finishedBySupervisor(previouslyOpen: ReadonlySet<string>, obligations: readonly WrapUpObligation[]): WrapUpObligation[] {
  return obligations.filter((o) => previouslyOpen.has(o.id) && o.status === "overridden");
}

export interface WrapUpWatcherDeps {
  read: () => Promise<WrapUpObligation[]>;
  clock?: Clock;
}

export class WrapUpWatcher {
  private readonly cell = new StateCell<WrapUpWatchState>({ obligations: [], open: [], notice: null, loaded: false });
  private readonly clock: Clock;
  private timer: unknown = null;
  private reading = false;
  private again = false;
  private running = false;
  private lastCallEndedAt: number | null = null;

  constructor(private readonly deps: WrapUpWatcherDeps) {
    this.clock = deps.clock ?? systemClock;
  }

  getState(): WrapUpWatchState {
    return this.cell.get();
  }

  subscribe(listener: (state: WrapUpWatchState) => void): () => void {
    return this.cell.subscribe(listener);
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.refresh();
  }

  stop(): void {
    this.running = false;
    this.clearTimer();
  }

  callEnded(): void {
    this.lastCallEndedAt = this.clock.now();
    this.refresh();
  }

  refresh(): void {
    if (!this.running) return;
    if (this.reading) {
      this.again = true;
      return;
    }
    this.clearTimer();
    void this.read();
  }

  dismissNotice(): void {
    if (this.cell.get().notice !== null) this.cell.set({ ...this.cell.get(), notice: null });
  }

  // The user finished a wrap-up: it leaves the open ones at once, before the next read.
  completed(obligationId: string): void {
    const state = this.cell.get();
    this.cell.set({ ...state, open: state.open.filter((o) => o.id !== obligationId) });
    this.refresh();
  }

  private async read(): Promise<void> {
    this.reading = true;
    let obligations: WrapUpObligation[] | null = null;
    try {
      obligations = await this.deps.read();
    } catch {
      // Kept as they were; the next read tries again.
    }
    this.reading = false;
    if (!this.running) return;
    if (obligations) this.apply(obligations);
    if (this.again) {
      this.again = false;
      void this.read();
      return;
    }
    const delay = nextWrapUpRead(this.cell.get().open.length > 0, this.lastCallEndedAt, this.clock.now());
    if (delay !== null) this.timer = this.clock.setTimeout(() => this.refresh(), delay);
  }

  private apply(obligations: WrapUpObligation[]): void {
    const previous = this.cell.get();
    const finished = finishedBySupervisor(new Set(previous.open.map((o) => o.id)), obligations);
    this.cell.set({
      obligations,
      open: obligations.filter((o) => o.status === "open"),
      notice: finished.length > 0 ? SUPERVISOR_FINISHED_TEXT : previous.notice,
      loaded: true,
    });
  }

  private clearTimer(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}
