// Call records on their way to the call reporter and the recent calls. While a listen request is
// pending, inbound records wait here: the back-end may ring the monitor leg before the page knows
// its token, and that leg must never be reported as a call. Records of legs that turn out to be
// monitor legs are dropped, with whatever of theirs waited.

export interface HeldRecord {
  status: string;
  callId?: string;
  direction?: "inbound" | "outbound";
  monitorId?: string;
}

export class CallReportHold<R extends HeldRecord> {
  private pending = false;
  private held: R[] = [];

  constructor(private readonly deliver: (record: R) => void) {}

  get isPending(): boolean {
    return this.pending;
  }

  setPending(): void {
    this.pending = true;
  }

  offer(record: R): void {
    if (record.monitorId !== undefined) {
      this.drop(record.callId);
      return;
    }
    if (this.pending && record.status !== "idle" && record.direction === "inbound") {
      this.held.push(record);
      return;
    }
    this.deliver(record);
  }

  // The request ended; the call that arrived early as its monitor leg (if any) is dropped.
  release(monitorLegCallId: string | null): void {
    this.pending = false;
    this.drop(monitorLegCallId ?? undefined);
    const held = this.held;
    this.held = [];
    held.forEach((record) => this.deliver(record));
  }

  private drop(callId: string | undefined): void {
    if (callId !== undefined) this.held = this.held.filter((record) => record.callId !== callId);
  }
}
