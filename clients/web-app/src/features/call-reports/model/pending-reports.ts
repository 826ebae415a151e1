// Ended-call reports waiting to be sent, kept in local storage so that none is lost to a closed
// window or a network outage. One entry per report: the key is the session's prefix and a random
// id, the value the report's JSON text.
import { callReportBodySchema, type CallReportBody } from "../api/call-reports.schemas";

export const PENDING_REPORTS_PREFIX = "velmara:pending-call-reports:v1:";

export interface ReporterSession {
  apiBase: string;
  workspaceId: string;
  userId: string;
}

export type KeyValueStorage = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

export interface PendingReport {
  key: string;
  text: string;
  body: CallReportBody;
}

export function pendingReportsPrefix(session: ReporterSession): string {
  return `${PENDING_REPORTS_PREFIX}${encodeURIComponent(JSON.stringify([session.apiBase, session.workspaceId, session.userId]))}:`;
}

export class PendingReports {
  private readonly prefix: string;

  constructor(
    session: ReporterSession,
    private readonly storage: KeyValueStorage,
    private readonly newId: () => string,
  ) {
    this.prefix = pendingReportsPrefix(session);
  }

  /** Stores the report unless an identical one waits already; returns the entry's key. */
  add(text: string): string {
    const existing = this.keys().find((key) => this.storage.getItem(key) === text);
    if (existing !== undefined) return existing;
    const key = `${this.prefix}${this.newId()}`;
    this.storage.setItem(key, text);
    return key;
  }

  remove(key: string): void {
    this.storage.removeItem(key);
  }

  /**
   * The waiting reports, oldest call end first. An entry that does not read as a report (written
   * by another version, or damaged) is skipped and left where it is.
   */
  list(): PendingReport[] {
    const reports: PendingReport[] = [];
    for (const key of this.keys()) {
      const text = this.storage.getItem(key);
      if (text === null) continue;
      let value: unknown;
      try {
        value = JSON.parse(text);
      } catch {
        continue;
      }
      const parsed = callReportBodySchema.safeParse(value);
      if (parsed.success) reports.push({ key, text, body: parsed.data });
    }
    return reports.sort((a, b) => order(a).localeCompare(order(b)) || a.key.localeCompare(b.key));
  }

  private keys(): string[] {
    const keys: string[] = [];
    for (let i = 0; i < this.storage.length; i++) {
      const key = this.storage.key(i);
      if (key !== null && key.startsWith(this.prefix)) keys.push(key);
    }
    return keys;
  }
}

function order(report: PendingReport): string {
  const at = Date.parse(report.body.endedAt ?? report.body.startedAt);
  return Number.isNaN(at) ? "" : new Date(at).toISOString();
}
