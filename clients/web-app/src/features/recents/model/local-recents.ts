// The user's last calls on this device, kept in local storage per workspace and user so that a
// call shows in the recent-calls list before the back-end has it.
import { z } from "zod/mini";

export type KeyValueStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export const LOCAL_RECENTS_PREFIX = "velmara.web-app.local-recents.v2";
export const LOCAL_RECENTS_KEPT = 25;

export const localRecentSchema = z.object({
  id: z.string().check(z.minLength(1)),
  providerCallId: z.nullable(z.string()),
  direction: z.enum(["inbound", "outbound"]),
  remoteNumber: z.string(),
  displayName: z.nullable(z.string()),
  startedAt: z.string().check(z.minLength(1)),
  answeredAt: z.nullable(z.string()),
  endedAt: z.nullable(z.string()),
  durationSeconds: z.nullable(z.int().check(z.gte(0))),
  hangupCause: z.nullable(z.string()),
  endDisposition: z.nullable(z.string()),
});
export type LocalRecent = z.infer<typeof localRecentSchema>;

export function localRecentsKey(workspaceId: string, userId: string): string {
  return `${LOCAL_RECENTS_PREFIX}.${workspaceId}.${userId}`;
}

function byNewest(a: LocalRecent, b: LocalRecent): number {
  return (Date.parse(b.startedAt) || 0) - (Date.parse(a.startedAt) || 0);
}

/** Reads the stored list; entries that do not read as calls are left out. */
export function readLocalRecents(storage: KeyValueStore, key: string): LocalRecent[] {
  const text = storage.getItem(key);
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry) => {
    const parsed = localRecentSchema.safeParse(entry);
    return parsed.success ? [parsed.data] : [];
  });
}

export function writeLocalRecents(storage: KeyValueStore, key: string, entries: readonly LocalRecent[]): void {
  if (entries.length === 0) storage.removeItem(key);
  else storage.setItem(key, JSON.stringify(entries));
}

/** Adds or replaces a call (by id) and keeps the newest 25. */
export function withLocalRecent(entries: readonly LocalRecent[], entry: LocalRecent): LocalRecent[] {
  return [entry, ...entries.filter((existing) => existing.id !== entry.id)].sort(byNewest).slice(0, LOCAL_RECENTS_KEPT);
}

/** The fields of an ended call record that the local list keeps. */
export interface EndedCallRecord {
  callId: string;
  direction: "inbound" | "outbound";
  remote: string;
  displayName?: string;
  startedAt: string;
  connectedAt?: string;
  endedAt: string;
  providerCallId?: string;
  routedCallKey?: string;
  hangupCause: string;
  endDisposition: string;
}

/** The local entry of an ended call, keyed as its call report keys the back-end's session. */
export function localRecentFromCall(call: EndedCallRecord): LocalRecent {
  const providerCallId =
    call.direction === "inbound" && call.routedCallKey ? call.routedCallKey : (call.providerCallId ?? call.callId);
  const answered = call.connectedAt ?? null;
  const start = answered ? Date.parse(answered) : NaN;
  const end = Date.parse(call.endedAt);
  return {
    id: call.callId,
    providerCallId,
    direction: call.direction,
    remoteNumber: call.remote,
    displayName: call.displayName?.trim() || null,
    startedAt: call.startedAt,
    answeredAt: answered,
    endedAt: call.endedAt,
    durationSeconds: Number.isNaN(start) || Number.isNaN(end) ? null : Math.max(0, Math.floor((end - start) / 1000)),
    hangupCause: call.hangupCause,
    endDisposition: call.endDisposition,
  };
}
