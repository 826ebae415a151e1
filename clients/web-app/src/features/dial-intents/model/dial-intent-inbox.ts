import type { DialEntry } from "@/shared/dial-intents/dial-entry";
import { type DialStores, PENDING_DIAL_EVENT, type TakenDial, hasPendingDial, takePendingDial } from "./pending-dial";

// The signed-in application's side of dial intents: it takes the parked intent when it is ready
// (no call active), puts the number into the dialler as a staged number, and places the call by
// itself only for a confirmed request of its own user who switched that on, for a North American
// geographic number, within a minute of the request.

export const NOT_DIALABLE_TEXT = "This number can't be dialed from a link.";
export const AUTO_CALL_WINDOW_MS = 60_000;

export interface DialTelephony {
  callActive(): boolean;
  // Whether dialling is allowed now (line ready, no call).
  canDial(): boolean;
  // Places the call; false when nothing was dialled.
  dial(number: string): Promise<boolean>;
  // Calls back when the call or the line changes.
  subscribe(listener: () => void): () => void;
}

export interface NumberRules {
  dialableE164(raw: string): string | null;
  autoCallableNumber(e164: string): boolean;
}

export interface InboxClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface InboxDeps {
  stores: DialStores;
  userId: string;
  telephony: DialTelephony;
  entry: DialEntry;
  openPhone(): void;
  autoCallOn(): boolean;
  // The number rules, loaded on first use.
  rules(): Promise<NumberRules>;
  clock: InboxClock;
  log?: Pick<Console, "warn">;
}

export class DialIntentInbox {
  private disarm: (() => void) | null = null;
  private stopped = true;
  private rules: NumberRules | null = null;
  private loadingRules = false;

  constructor(private readonly deps: InboxDeps) {}

  // Takes an intent now and whenever one is parked or the application becomes ready.
  start(win: Pick<Window, "addEventListener" | "removeEventListener">): () => void {
    this.stopped = false;
    const onPending = () => this.takeIfReady();
    win.addEventListener(PENDING_DIAL_EVENT, onPending);
    const unsubscribe = this.deps.telephony.subscribe(() => this.takeIfReady());
    this.takeIfReady();
    return () => {
      this.stopped = true;
      this.stopAutoCall();
      win.removeEventListener(PENDING_DIAL_EVENT, onPending);
      unsubscribe();
    };
  }

  takeIfReady(): void {
    if (this.stopped || this.deps.telephony.callActive()) return;
    // The parked entry stays where it is until the rules are here to judge it; without one, the
    // rules are not loaded at all.
    if (!this.rules) {
      if (hasPendingDial(this.deps.stores)) this.loadRules();
      return;
    }
    const taken = takePendingDial(this.deps.stores, this.deps.userId);
    if (taken) this.consume(taken, this.rules);
  }

  private loadRules(): void {
    if (this.loadingRules) return;
    this.loadingRules = true;
    this.deps.rules().then(
      (rules) => {
        this.rules = rules;
        this.loadingRules = false;
        this.takeIfReady();
      },
      (error: unknown) => {
        this.loadingRules = false;
        this.deps.log?.warn("[dial] number rules unavailable", error);
      },
    );
  }

  private consume(taken: TakenDial, rules: NumberRules): void {
    this.stopAutoCall();
    this.deps.openPhone();
    const e164 = rules.dialableE164(taken.intent.raw);
    if (!e164) {
      this.deps.entry.refuse(NOT_DIALABLE_TEXT);
      return;
    }
    this.deps.entry.stage(e164);
    const confirmedByThisUser = taken.intent.source === "extension-confirmed" && taken.owner === this.deps.userId;
    if (confirmedByThisUser && this.deps.autoCallOn() && rules.autoCallableNumber(e164)) {
      this.armAutoCall(e164, taken.at + AUTO_CALL_WINDOW_MS);
    }
  }

  // Places the call once, as soon as dialling is allowed, until the deadline; the number just
  // stays staged after it, or as soon as the user changes it.
  private armAutoCall(e164: string, deadline: number): void {
    const { telephony, entry, clock } = this.deps;
    let done = false;
    let unsubscribe: (() => void) | null = null;
    let timer: unknown = null;
    const finish = () => {
      if (done) return;
      done = true;
      unsubscribe?.();
      if (timer !== null) clock.clearTimeout(timer);
      if (this.disarm === finish) this.disarm = null;
    };
    const attempt = () => {
      if (done) return;
      if (clock.now() > deadline || !entry.isStaged(e164)) {
        finish();
        return;
      }
      if (telephony.callActive() || !telephony.canDial()) return;
      finish();
      void telephony.dial(e164).then(
        (placed) => {
          if (placed) entry.clear();
        },
        (error: unknown) => this.deps.log?.warn("[dial] automatic call failed", error),
      );
    };
    this.disarm = finish;
    // The telephony calls back at once with its current state: that is the first attempt.
    const stop = telephony.subscribe(attempt);
    if (done) {
      stop();
      return;
    }
    unsubscribe = stop;
    timer = clock.setTimeout(finish, Math.max(0, deadline - clock.now()));
    attempt();
  }

  private stopAutoCall(): void {
    this.disarm?.();
    this.disarm = null;
  }
}
