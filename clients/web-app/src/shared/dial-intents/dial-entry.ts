import { formatNumberForDialEntry } from "../phone-numbers/phone-number";

// The dialler's number entry, shared by the dialler and everything that puts a number into it
// from outside (dial links, deep links, the browser extension, search). A number put in from
// outside is "staged": the Call button places it, Enter does not, and typing takes the mark away.

export interface DialEntryState {
  number: string;
  staged: boolean;
  // Said in the dialler about the last number offered from outside.
  notice: string | null;
}

export type PlaceVia = "enter" | "call-button";

const EMPTY: DialEntryState = { number: "", staged: false, notice: null };

// A number the dialler placed, until its call connects or ends.
export interface PlacedNumber {
  number: string;
  // The id of the ended call on record when it was placed: that end is not this call's.
  endedBefore: string | null;
}

export class DialEntry {
  private state: DialEntryState = EMPTY;
  private placedNumber: PlacedNumber | null = null;
  private readonly listeners = new Set<() => void>();

  getState = (): DialEntryState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // The user edits the number (keys, keypad, paste, delete).
  type(number: string): void {
    this.set({ number, staged: false, notice: null });
  }

  // A number from outside, waiting for the user to press Call; shown as the user would type it.
  stage(number: string): void {
    this.set({ number: formatNumberForDialEntry(number), staged: true, notice: null });
  }

  // Whether this number from outside still waits, untouched, for the Call button.
  isStaged(number: string): boolean {
    return this.state.staged && this.state.number === formatNumberForDialEntry(number);
  }

  // A number from outside that cannot be dialled: nothing stays staged, the notice says why.
  refuse(notice: string): void {
    this.set({ number: "", staged: false, notice });
  }

  // The number went out as a call (`endedBefore`: the ended call on record as it did). The entry
  // empties for the next number, and gets this one back should its call fail before it connects.
  placed(endedBefore: string | null): void {
    this.placedNumber = { number: this.state.number, endedBefore };
    this.set(EMPTY);
  }

  // The number placed, while its call has not settled.
  placedCall(): PlacedNumber | null {
    return this.placedNumber;
  }

  // The placed call connected or ended; one that failed gives its number back, unless the user
  // has typed another meanwhile.
  placedCallSettled(giveBack: boolean): void {
    const placed = this.placedNumber;
    this.placedNumber = null;
    if (giveBack && placed && this.state.number === "") this.set({ number: placed.number, staged: false, notice: null });
  }

  // The call went out, or the entry is someone else's now: nothing stays.
  clear(): void {
    this.placedNumber = null;
    this.set(EMPTY);
  }

  // Whether the number may be placed this way: a staged number only by the Call button.
  mayPlace(via: PlaceVia): boolean {
    return this.state.number.trim() !== "" && (via === "call-button" || !this.state.staged);
  }

  private set(next: DialEntryState): void {
    const now = this.state;
    if (now.number === next.number && now.staged === next.staged && now.notice === next.notice) return;
    this.state = next;
    this.listeners.forEach((listener) => listener());
  }
}
