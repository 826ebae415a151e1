// Requests to dial a number that arrive from outside the dialler (deep links, page links, the
// browser extension). The Phone screen takes them; until then the newest one waits here.
export type DialIntentSource = "deep-link" | "link" | "extension";

export interface DialIntent {
  to: string;
  id: string | null;
  source: DialIntentSource;
}

export class DialIntentStore {
  private pending: DialIntent | null = null;
  private readonly listeners = new Set<() => void>();

  offer(intent: DialIntent): void {
    this.pending = intent;
    this.listeners.forEach((listener) => listener());
  }

  peek = (): DialIntent | null => this.pending;

  take(): DialIntent | null {
    const intent = this.pending;
    this.pending = null;
    if (intent) this.listeners.forEach((listener) => listener());
    return intent;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}
