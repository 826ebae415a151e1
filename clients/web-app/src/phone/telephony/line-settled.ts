// The line comes first: work that would compete with the line's start-up for the network and the
// page's thread (the real-time connection, code for later) waits until the line has answered:
// ready, failed, or no line to start; or until a time limit, whichever comes first.

import { type Clock, systemClock } from "@/shared/time/clock";
import type { LineStartupState } from "./line-startup";

export const LINE_SETTLE_LIMIT_MS = 5_000;

export function lineHasAnswered(state: LineStartupState): boolean {
  if (state.configSource === "no-line" || state.configSource === "unavailable") return true;
  return state.registration.status === "registered" || state.registration.status === "failed";
}

// Listeners hear the current state at once, then every change.
export interface WatchedLine {
  subscribe(listener: (state: LineStartupState) => void): () => void;
}

export function lineSettled(line: WatchedLine, clock: Clock = systemClock, limitMs = LINE_SETTLE_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    let settled = false;
    let unsubscribe: (() => void) | null = null;
    const settle = () => {
      if (settled) return;
      settled = true;
      clock.clearTimeout(timer);
      unsubscribe?.();
      resolve();
    };
    const timer = clock.setTimeout(settle, limitMs);
    unsubscribe = line.subscribe((state) => {
      if (lineHasAnswered(state)) settle();
    });
    if (settled) unsubscribe();
  });
}

// A promise that settles with `promise`, or after `limitMs` at the latest.
export function settledWithin(promise: Promise<void>, limitMs: number, clock: Clock = systemClock): Promise<void> {
  return new Promise((resolve) => {
    const timer = clock.setTimeout(resolve, limitMs);
    void promise.then(() => {
      clock.clearTimeout(timer);
      resolve();
    });
  });
}
