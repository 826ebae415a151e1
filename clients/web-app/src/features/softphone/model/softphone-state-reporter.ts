import { type Clock, systemClock } from "@/shared/time/clock";
import type { TelephonyCallState, TelephonyRegistrationState } from "@/phone/telephony/types";
import { IDLE_CALL, UNREGISTERED } from "@/phone/telephony/types";
import type { Contact } from "@/contracts/api/contacts.schemas";
import { buildSoftphoneState, isRingingIn, type SoftphoneState } from "./softphone-state";

export const REPORT_RETRY_DELAYS_MS = [250, 1_000, 4_000] as const;
// How long a ringing call's alert waits for the caller's contact before it names the number.
export const CALLER_LOOKUP_WAIT_MS = 1_000;

export type CallerContact = Pick<Contact, "name" | "organizations">;

export interface SoftphoneStateReporterDeps {
  send(state: SoftphoneState): Promise<unknown>;
  // The workspace's contact with the caller's number, or null; without it the caller is named by
  // caller ID and number only.
  lookUpCaller?(remote: string): Promise<CallerContact | null>;
  clock?: Clock;
  warn?(message: string, detail?: unknown): void;
}

interface CallerLookup {
  callId: string;
  contact: CallerContact | null;
  // Answered, or waited for long enough: the call is reported with what is known.
  settled: boolean;
}

// Tells the shell every change of the page's softphone state, once per distinct state, retrying a
// failed report three times unless a newer state has been offered meanwhile. A call that rings in
// is reported once its caller's contact is known (or after CALLER_LOOKUP_WAIT_MS without it, then
// again when it comes), so that the notification and the tray name the caller as the page does.
export class SoftphoneStateReporter {
  private call: TelephonyCallState = IDLE_CALL;
  private registration: TelephonyRegistrationState = UNREGISTERED;
  private caller: CallerLookup | null = null;
  private lookupTimer: unknown = null;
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
    if (isRingingIn(call) && this.caller?.callId !== call.callId) this.lookUp(call.callId, call.remote);
    this.report();
  }

  registrationChanged(registration: TelephonyRegistrationState): void {
    this.registration = registration;
    this.report();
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
    this.caller = null;
    this.cancelLookupWait();
  }

  private report(): void {
    const lookup = isRingingIn(this.call) && this.caller?.callId === this.call.callId ? this.caller : null;
    const state = buildSoftphoneState(this.call, this.registration, lookup?.contact ?? null);
    // Live already (the reload guard), but not yet alerting while its caller is looked up.
    this.offer(lookup && !lookup.settled ? { ...state, incoming: null } : state);
  }

  private lookUp(callId: string, remote: string): void {
    this.cancelLookupWait();
    const look = this.deps.lookUpCaller;
    if (!look) {
      this.caller = { callId, contact: null, settled: true };
      return;
    }
    const lookup: CallerLookup = { callId, contact: null, settled: false };
    this.caller = lookup;
    this.lookupTimer = this.clock.setTimeout(() => {
      this.lookupTimer = null;
      if (this.caller !== lookup || lookup.settled) return;
      lookup.settled = true;
      this.report();
    }, CALLER_LOOKUP_WAIT_MS);
    void look(remote)
      .catch(() => null)
      .then((contact) => {
        if (this.caller !== lookup) return;
        if (this.lookupTimer !== null) this.cancelLookupWait();
        lookup.contact = contact;
        lookup.settled = true;
        this.report();
      });
  }

  private cancelLookupWait(): void {
    if (this.lookupTimer !== null) this.clock.clearTimeout(this.lookupTimer);
    this.lookupTimer = null;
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
