import { type Clock, systemClock } from "@/shared/time/clock";
import type { TelephonyCallState, TelephonyRegistrationState } from "@/phone/telephony/types";
import { IDLE_CALL, UNREGISTERED } from "@/phone/telephony/types";
import { buildSoftphoneState, type SoftphoneState } from "./softphone-state";

export const REPORT_RETRY_DELAYS_MS = [250, 1_000, 4_000] as const;

export interface SoftphoneStateReporterDeps {
  send(state: SoftphoneState): Promise<unknown>;
  clock?: Clock;
  warn?(message: string, detail?: unknown): void;
}

// Tells the shell every change of the page's softphone state, once per distinct state, retrying a
// failed report three times unless a newer state has been offered meanwhile.
export class SoftphoneStateReporter {
  private call: TelephonyCallState = IDLE_CALL;
  private registration: TelephonyRegistrationState = UNREGISTERED;
  private lastSent: string | null = null;
  private generation = 0;
  private retryTimer: unknown = null;
  private readonly clock: Clock;
  private readonly warn: (message: string, detail?: unknown) => void;

  constructor(private readonly deps: SoftphoneStateReporterDeps) {
    this.clock = deps.clock ?? systemClock;
    this.warn = deps.warn ?? ((message, detail) => console.warn(message, detail));
  }

  // The first report: idle, no incoming call, line offline.
  start(): void {
    this.offer(buildSoftphoneState(this.call, this.registration));
  }

  callChanged(call: TelephonyCallState): void {
    this.call = call;
    this.offer(buildSoftphoneState(call, this.registration));
  }

  registrationChanged(registration: TelephonyRegistrationState): void {
    this.registration = registration;
    this.offer(buildSoftphoneState(this.call, registration));
  }

  offer(state: SoftphoneState): void {
    const text = JSON.stringify(state);
    if (text === this.lastSent) return;
    this.lastSent = text;
    this.generation += 1;
    this.cancelRetry();
    void this.send(state, text, this.generation, 0);
  }

  stop(): void {
    this.generation += 1;
    this.cancelRetry();
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) this.clock.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private async send(state: SoftphoneState, text: string, generation: number, retries: number): Promise<void> {
    try {
      await this.deps.send(state);
      if (generation === this.generation) this.lastSent = text;
    } catch (error) {
      this.warn("[desktop-shell] failed to report softphone state", error);
      if (generation !== this.generation) return;
      // Forgotten, so that the same state offered again is sent again.
      this.lastSent = null;
      const delay = REPORT_RETRY_DELAYS_MS[retries];
      if (delay === undefined) return;
      this.retryTimer = this.clock.setTimeout(() => {
        this.retryTimer = null;
        if (generation !== this.generation) return;
        void this.send(state, text, generation, retries + 1);
      }, delay);
    }
  }
}
