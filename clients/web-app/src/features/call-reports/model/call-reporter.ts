// Reports the phone's calls to the back-end (POST /call-reports), per signed-in user and
// workspace. Ringing and connected reports are sent once per call and phase, without retry, and
// the call is kept as open until its end is stored: a call left open by a program that stopped is
// ended with the cause "client_stopped". An ended report is stored on disk first and removed only
// once the back-end took it; stored reports are sent again at start, every 5 s and when the
// browser comes back online.
import type { DurableStore } from "@/shared/storage/durable-store";
import type { CallReportBody } from "@/contracts/api/call-reports.schemas";
import { buildCallReport, reportPhase, type ReportPhase, type ReportableCall } from "./call-report";
import { OpenCalls } from "./open-calls";
import { PendingReports, type KeyValueStorage, type ReporterSession } from "./pending-reports";

export const PENDING_RETRY_MS = 5000;
// How many sent calls and phases are remembered to keep from sending one twice.
const SENT_MEMORY = 128;

export type CallReporterStatus =
  | { kind: "idle" }
  | { kind: "no-session" }
  | { kind: "ok"; phase: ReportPhase }
  | { kind: "failed"; phase: ReportPhase; message: string };

/** The reporter's status as the debug overlay shows it. */
export function callReporterStatusText(status: CallReporterStatus): string {
  switch (status.kind) {
    case "idle":
      return "idle";
    case "no-session":
      return "NOT SENT (no session)";
    case "ok":
      return `ok (${status.phase})`;
    case "failed":
      return `FAILED (${status.phase}): ${status.message}`;
  }
}

export interface CallReporterOptions {
  /** Null while nobody is signed in: nothing is sent or stored. */
  session: ReporterSession | null;
  send(body: CallReportBody): Promise<unknown>;
  store: DurableStore;
  /** Where earlier versions kept the waiting reports; moved into `store` at start. */
  legacyStorage?: KeyValueStorage | null;
  newId(): string;
  now?(): number;
  /** Calls the listener when the browser comes back online; returns the unsubscribe. */
  onOnline(listener: () => void): () => void;
  onStatus?(status: CallReporterStatus): void;
  /** Each write of the store: on disk, or refused. */
  onStored?(): void;
  onStoreFailed?(error: unknown): void;
  warn?(message: string, detail: unknown): void;
  /** The last moment (epoch ms) a program that stopped was known alive during a call, when it tells. */
  lastAliveDuringCall?: number | null;
}

function errorMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error) return error;
  return "request_failed";
}

/** A set that forgets its oldest entries past a size. */
class RecentSet {
  private readonly items = new Set<string>();
  constructor(private readonly limit: number) {}
  has(item: string): boolean {
    return this.items.has(item);
  }
  add(item: string): void {
    this.items.add(item);
    if (this.items.size > this.limit) this.items.delete(this.items.values().next().value!);
  }
}

export class CallReporter {
  private readonly pending: PendingReports | null;
  private readonly open: OpenCalls | null;
  private readonly sentPhases = new RecentSet(SENT_MEMORY);
  private readonly sentEnded = new RecentSet(SENT_MEMORY);
  // Report texts being stored or on their way to the back-end.
  private readonly inFlight = new Set<string>();
  // Ended reports taken and not yet stored and sent (or failed to send).
  private readonly endings = new Set<Promise<void>>();
  private legacyAdopted = false;
  private passRunning: Promise<void> | null = null;
  private passAgain = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private stopOnline: (() => void) | null = null;
  private stopped = false;

  constructor(private readonly options: CallReporterOptions) {
    this.pending = options.session
      ? new PendingReports(options.session, options.store, options.newId, {
          stored: () => options.onStored?.(),
          failed: (error) => {
            options.warn?.("[call-reporter] could not store the ended call report", error);
            options.onStoreFailed?.(error);
          },
        })
      : null;
    this.open = options.session ? new OpenCalls(options.session, options.store, options.now ?? Date.now) : null;
  }

  /** Sends what is waiting and keeps doing so until `stop`. */
  start(): void {
    if (!this.pending || this.timer !== null || this.stopped) return;
    void this.sendPending();
    this.timer = setInterval(() => {
      void this.open?.seen().catch((error: unknown) => this.storeFailed(error));
      void this.sendPending();
    }, PENDING_RETRY_MS);
    this.stopOnline = this.options.onOnline(() => void this.sendPending());
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.stopOnline?.();
    this.stopOnline = null;
  }

  /** Takes every call record the telephony adapter reports. */
  report(call: ReportableCall, ownNumber: string | null): void {
    if (call.status === "idle" || this.stopped) return;
    const phase = reportPhase(call);
    if (phase === null) return;
    if (!this.pending) {
      this.setStatus({ kind: "no-session" });
      return;
    }
    const body = buildCallReport(call, ownNumber);
    if (phase === "ended") {
      const ending = this.reportEnded(body, call.callId).catch((error: unknown) => this.failed("ended", error));
      this.endings.add(ending);
      void ending.finally(() => this.endings.delete(ending));
      return;
    }
    const key = `${call.callId}\n${phase}`;
    if (this.sentPhases.has(key)) return;
    this.sentPhases.add(key);
    void this.open?.opened(call.callId, body).catch((error: unknown) => this.storeFailed(error));
    this.options.send(body).then(
      () => this.setStatus({ kind: "ok", phase }),
      (error: unknown) => this.failed(phase, error),
    );
  }

  /**
   * Resolves once every ended report taken so far is stored and has been sent, or failed to send
   * (it then waits on disk); the caller bounds the wait.
   */
  async settle(): Promise<void> {
    await Promise.all([...this.endings]);
  }

  /**
   * One pass over the stored reports, in order, stopping at the first failure. A pass asked for
   * while one runs makes that one run once more; the promise ends with the last pass.
   */
  sendPending(): Promise<void> {
    if (!this.pending || this.stopped) return Promise.resolve();
    if (this.passRunning) {
      this.passAgain = true;
      return this.passRunning;
    }
    const run = async () => {
      await this.adoptLegacy();
      await this.endStoppedCalls();
      do {
        this.passAgain = false;
        for (const report of await this.pending!.list()) {
          if (this.stopped) return;
          if (this.inFlight.has(report.text)) continue;
          if (!(await this.sendStored(report.key, report.text, report.body))) break;
        }
      } while (this.passAgain && !this.stopped);
    };
    this.passRunning = run().finally(() => {
      this.passRunning = null;
    });
    return this.passRunning;
  }

  private async adoptLegacy(): Promise<void> {
    if (this.legacyAdopted || !this.options.legacyStorage) return;
    this.legacyAdopted = true;
    try {
      await this.pending!.adoptLegacy(this.options.legacyStorage);
    } catch (error) {
      // What could not move stays where it was and is moved at the next start.
      this.options.warn?.("[call-reporter] could not move the waiting reports out of local storage", error);
    }
  }

  // Open calls of a program that stopped: their ended reports join the waiting ones.
  private async endStoppedCalls(): Promise<void> {
    let stopped: Awaited<ReturnType<OpenCalls["stopped"]>>;
    try {
      stopped = await this.open!.stopped(this.options.lastAliveDuringCall ?? null);
    } catch (error) {
      this.options.warn?.("[call-reporter] could not read the open calls", error);
      return;
    }
    for (const { key, report } of stopped) {
      await this.pending!.add(JSON.stringify(report));
      await this.open!.remove(key).catch((error: unknown) => this.storeFailed(error));
    }
  }

  private storeFailed(error: unknown): void {
    this.options.warn?.("[call-reporter] could not store an open call", error);
    this.options.onStoreFailed?.(error);
  }

  private async reportEnded(body: CallReportBody, callId: string): Promise<void> {
    const text = JSON.stringify(body);
    if (this.sentEnded.has(text) || this.inFlight.has(text)) return;
    // Claimed while it is stored, so a second report of the same end is not stored twice. A store
    // the disk refused keeps it in memory: it is still sent, and stored once it can be.
    this.inFlight.add(text);
    let key: string;
    try {
      key = await this.pending!.add(text);
      await this.open!.ended(callId).catch((error: unknown) => this.storeFailed(error));
    } finally {
      this.inFlight.delete(text);
    }
    // A pass may have taken it meanwhile.
    if (this.stopped || this.inFlight.has(text)) return;
    await this.sendStored(key, text, body);
  }

  private async sendStored(key: string, text: string, body: CallReportBody): Promise<boolean> {
    if (this.sentEnded.has(text)) {
      await this.pending!.remove(key);
      return true;
    }
    this.inFlight.add(text);
    try {
      await this.options.send(body);
    } catch (error) {
      this.failed("ended", error);
      return false;
    } finally {
      this.inFlight.delete(text);
    }
    this.sentEnded.add(text);
    await this.pending!.remove(key);
    this.setStatus({ kind: "ok", phase: "ended" });
    return true;
  }

  private failed(phase: ReportPhase, error: unknown): void {
    this.options.warn?.(`[call-reporter] ${phase} report failed`, error);
    this.setStatus({ kind: "failed", phase, message: errorMessage(error) });
  }

  private setStatus(status: CallReporterStatus): void {
    if (!this.stopped) this.options.onStatus?.(status);
  }
}
