// Calls reported ringing or connected that have not ended yet, kept in the durable store with the
// last time this page saw them: a program killed during a call never reports its end, so the next
// start (of this page or another of the same user) ends it. A call this page still follows is seen
// again every 5 s; one not seen for 15 s belongs to a page that has gone.
import type { DurableStore } from "@/shared/storage/durable-store";
import { z } from "zod/mini";
import { callReportBodySchema, type CallReportBody } from "@/contracts/api/call-reports.schemas";
import { type ReporterSession, sessionKeyOf } from "./pending-reports";

export const OPEN_CALLS_PREFIX = "velmara:open-calls:v1:";
export const OPEN_CALL_SEEN_MS = 5_000;
export const OPEN_CALL_GONE_MS = 15_000;
// The cause of a call that ended because the program running it stopped.
export const CLIENT_STOPPED_CAUSE = "client_stopped";

const openCallSchema = z.object({ report: callReportBodySchema, seenAt: z.string() });
type OpenCall = z.infer<typeof openCallSchema>;

function wholeSecondsBetween(from: string, to: string): number | null {
  const start = Date.parse(from);
  const end = Date.parse(to);
  if (Number.isNaN(start) || Number.isNaN(end)) return null;
  return Math.max(0, Math.floor((end - start) / 1000));
}

/**
 * The ended report of a call whose program stopped: it ended when it was last seen, or later, when
 * the program marked itself alive during a call after that (it does every few seconds; a mark
 * more than 15 s past the page's last one belongs to another call).
 */
export function stoppedCallReport(open: OpenCall, aliveAt: number | null = null): CallReportBody {
  const seenAt = Date.parse(open.seenAt);
  const later = aliveAt !== null && !Number.isNaN(seenAt) && aliveAt > seenAt && aliveAt - seenAt <= OPEN_CALL_GONE_MS;
  const endedAt = later ? new Date(aliveAt).toISOString() : open.seenAt;
  const answeredAt = open.report.answeredAt;
  return {
    ...open.report,
    endedAt,
    durationSeconds: answeredAt ? wholeSecondsBetween(answeredAt, endedAt) : null,
    hangupCause: CLIENT_STOPPED_CAUSE,
    endDisposition: "ended",
  };
}

export class OpenCalls {
  private readonly prefix: string;
  // The calls this page follows: their last report, by call id.
  private readonly followed = new Map<string, CallReportBody>();

  constructor(
    session: ReporterSession,
    private readonly store: DurableStore,
    private readonly now: () => number,
  ) {
    this.prefix = `${OPEN_CALLS_PREFIX}${sessionKeyOf(session)}:`;
  }

  /** A ringing or connected report of a call this page follows. */
  async opened(callId: string, report: CallReportBody): Promise<void> {
    this.followed.set(callId, report);
    await this.write(callId, report);
  }

  /** The call's ended report is stored: it is no longer open. */
  async ended(callId: string): Promise<void> {
    this.followed.delete(callId);
    await this.store.remove(this.key(callId));
  }

  /** Tells the store that the calls this page follows are still going. */
  async seen(): Promise<void> {
    for (const [callId, report] of [...this.followed]) await this.write(callId, report);
  }

  /**
   * The ended reports of open calls nobody has seen for 15 s (their program stopped), each with the
   * key to remove once the report is stored; `aliveAt`: the last moment the stopped program was
   * known alive during a call, when it tells.
   */
  async stopped(aliveAt: number | null = null): Promise<Array<{ key: string; report: CallReportBody }>> {
    const found: Array<{ key: string; report: CallReportBody }> = [];
    for (const [key, text] of await this.store.entries(this.prefix)) {
      const callId = key.slice(this.prefix.length);
      if (this.followed.has(callId)) continue;
      let parsed: ReturnType<typeof openCallSchema.safeParse>;
      try {
        parsed = openCallSchema.safeParse(JSON.parse(text));
      } catch {
        continue;
      }
      if (!parsed.success) continue;
      const seenAt = Date.parse(parsed.data.seenAt);
      if (!Number.isNaN(seenAt) && this.now() - seenAt < OPEN_CALL_GONE_MS) continue;
      found.push({ key, report: stoppedCallReport(parsed.data, aliveAt) });
    }
    return found;
  }

  remove(key: string): Promise<void> {
    return this.store.remove(key);
  }

  private key(callId: string): string {
    return `${this.prefix}${callId}`;
  }

  private write(callId: string, report: CallReportBody): Promise<void> {
    const open: OpenCall = { report, seenAt: new Date(this.now()).toISOString() };
    return this.store.put(this.key(callId), JSON.stringify(open));
  }
}
