// A call that an agent client prepared for the user: the number waits in the dialler and the
// Phone screen offers it until the command expires; only the user's confirmation places it.
// Written by the app-commands feature, read by the Phone screen.

export interface PreparedCall {
  commandId: string;
  /** E.164. */
  number: string;
  contactId: string | null;
  clientName: string;
  /** Epoch milliseconds after which the offer is gone. */
  expiresAt: number;
}

export interface PreparedCallClock {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const systemClock: PreparedCallClock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const PREPARED_CALL_FAILED = "The call could not be placed. Please try again.";

export class PreparedCallStore {
  private current: PreparedCall | null = null;
  private timer: unknown = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly clock: PreparedCallClock = systemClock) {}

  getState = (): PreparedCall | null => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** A newer offer replaces the one waiting; an offer already expired is not taken. */
  offer(call: PreparedCall): boolean {
    const left = call.expiresAt - this.clock.now();
    if (left <= 0) return false;
    this.clearTimer();
    this.current = call;
    this.timer = this.clock.setTimeout(() => this.withdraw(call.commandId), left);
    this.emit();
    return true;
  }

  /** Ends the offer of that command (expired, dismissed or placed); a newer offer stays. */
  withdraw(commandId: string): void {
    if (this.current?.commandId !== commandId) return;
    this.clearTimer();
    this.current = null;
    this.emit();
  }

  /** The offer to place now, or null when there is none or it has just expired. */
  live(): PreparedCall | null {
    if (this.current && this.current.expiresAt <= this.clock.now()) this.withdraw(this.current.commandId);
    return this.current;
  }

  private clearTimer(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private emit(): void {
    this.listeners.forEach((listener) => listener());
  }
}

export interface PlaceDeps {
  /** Whether a call is active now (no second call is placed over it). */
  callActive(): boolean;
  /** Whether the line lets the user dial now. */
  canDial(): boolean;
  /** Places the call; false when nothing was dialled. */
  dial(number: string): Promise<boolean>;
}

export type PlaceOutcome = { placed: true } | { placed: false; text: string };

/** The user confirmed the offer: place it when no call is active and dialling is allowed. */
export async function placePreparedCall(store: PreparedCallStore, commandId: string, deps: PlaceDeps): Promise<PlaceOutcome> {
  const call = store.live();
  if (!call || call.commandId !== commandId) return { placed: false, text: PREPARED_CALL_FAILED };
  if (deps.callActive() || !deps.canDial()) return { placed: false, text: PREPARED_CALL_FAILED };
  let placed = false;
  try {
    placed = await deps.dial(call.number);
  } catch {
    placed = false;
  }
  if (!placed) return { placed: false, text: PREPARED_CALL_FAILED };
  store.withdraw(commandId);
  return { placed: true };
}
