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

export class DialEntry {
  private state: DialEntryState = EMPTY;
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

  // The call went out.
  clear(): void {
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
