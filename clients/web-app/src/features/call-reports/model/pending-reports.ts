// Ended-call reports waiting to be sent, kept in the durable store so that none is lost to a closed
// window, a killed program or a network outage: a report counts as stored only once it is on disk.
// One entry per report: the key is the session's prefix and a random id, the value the report's
// JSON text. A report the store refused (disk full) waits in memory and is stored again with each
// pass until the store takes it.
import type { DurableStore } from "@/shared/storage/durable-store";
import { callReportBodySchema, type CallReportBody } from "@/contracts/api/call-reports.schemas";

export const PENDING_REPORTS_PREFIX = "velmara:pending-call-reports:v1:";
// Kept in memory only, never a key of the store.
const UNSTORED = "unstored:";

export interface ReporterSession {
  apiBase: string;
  workspaceId: string;
  userId: string;
}

/** Local storage as the reporter's earlier versions used it. */
export type KeyValueStorage = Pick<Storage, "getItem" | "removeItem" | "key" | "length">;

export interface PendingReport {
  key: string;
  text: string;
  body: CallReportBody;
}

export interface StoreOutcome {
  /** The write reached the disk. */
  stored(): void;
  failed(error: unknown): void;
}

/** The part of a stored key that names the back-end, workspace and user. */
export function sessionKeyOf(session: ReporterSession): string {
  return encodeURIComponent(JSON.stringify([session.apiBase, session.workspaceId, session.userId]));
}

export function pendingReportsPrefix(session: ReporterSession): string {
  return `${PENDING_REPORTS_PREFIX}${sessionKeyOf(session)}:`;
}

export class PendingReports {
  private readonly prefix: string;
  private readonly unstored = new Map<string, string>();

  constructor(
    session: ReporterSession,
    private readonly store: DurableStore,
    private readonly newId: () => string,
    private readonly outcome: StoreOutcome,
  ) {
    this.prefix = pendingReportsPrefix(session);
  }

  /**
   * Stores the report unless an identical one waits already; resolves with the entry's key once
   * it is on disk, or in memory when the store refused it.
   */
  async add(text: string): Promise<string> {
    for (const [key, value] of this.unstored) if (value === text) return key;
    const existing = (await this.storedEntries()).find(([, value]) => value === text);
    if (existing) return existing[0];
    const id = this.newId();
    const key = `${this.prefix}${id}`;
    try {
      await this.store.put(key, text);
      this.outcome.stored();
      return key;
    } catch (error) {
      this.outcome.failed(error);
      this.unstored.set(`${UNSTORED}${id}`, text);
      return `${UNSTORED}${id}`;
    }
  }

  async remove(key: string): Promise<void> {
    if (this.unstored.delete(key)) return;
    try {
      await this.store.remove(key);
    } catch (error) {
      // Sent already: the next pass finds it and drops it as a duplicate of a sent report.
      this.outcome.failed(error);
    }
  }

  /** Moves the reports an earlier version kept in local storage into the store. */
  async adoptLegacy(storage: KeyValueStorage): Promise<void> {
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(this.prefix)) keys.push(key);
    }
    for (const key of keys) {
      const text = storage.getItem(key);
      if (text === null) continue;
      await this.store.put(key, text);
      storage.removeItem(key);
    }
  }

  /**
   * The waiting reports, oldest call end first; a report waiting in memory is stored first when
   * the store takes it now. An entry that does not read as a report (written by another version,
   * or damaged) is skipped and left where it is.
   */
  async list(): Promise<PendingReport[]> {
    await this.storeUnstored();
    const reports: PendingReport[] = [];
    for (const [key, text] of [...(await this.storedEntries()), ...this.unstored]) {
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

  private async storeUnstored(): Promise<void> {
    for (const [memoryKey, text] of [...this.unstored]) {
      try {
        await this.store.put(`${this.prefix}${memoryKey.slice(UNSTORED.length)}`, text);
      } catch (error) {
        this.outcome.failed(error);
        return;
      }
      this.unstored.delete(memoryKey);
      this.outcome.stored();
    }
  }

  private async storedEntries(): Promise<Array<[string, string]>> {
    try {
      return await this.store.entries(this.prefix);
    } catch {
      // Unreadable store: what waits in memory is still sent.
      return [];
    }
  }
}

function order(report: PendingReport): string {
  const at = Date.parse(report.body.endedAt ?? report.body.startedAt);
  return Number.isNaN(at) ? "" : new Date(at).toISOString();
}
