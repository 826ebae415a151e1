import { z } from "zod/mini";
import { DIAL_INTENT_SOURCES, type DialIntent, type DialIntentSource, intentKey, rebuildDialIntent } from "./dial-intent";

// One intent waits in session storage until the signed-in application takes it; a map in local
// storage remembers what was taken, so the same request is not taken twice.

export const PENDING_DIAL_KEY = "velmara.web-app.pending-dial.v1";
export const SEEN_KEY = "velmara.web-app.dial-intents-seen.v1";
export const PENDING_DIAL_EVENT = "velmara:pending-dial";

// An id stays seen for ten minutes; an id-less request for three seconds (a double click).
export const SEEN_ID_MS = 600_000;
export const SEEN_OTHER_MS = 3_000;
// How old, or how far in the future, a parked entry may be when it is taken.
export const PENDING_MAX_AGE_MS = 600_000;
export const PENDING_MAX_AHEAD_MS = 60_000;

type KeyValueStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

const pendingSchema = z.object({
  raw: z.string(),
  at: z.number(),
  owner: z.nullable(z.string()),
  source: z.enum(DIAL_INTENT_SOURCES as [DialIntentSource, ...DialIntentSource[]]),
  id: z.nullable(z.string()),
});
export type PendingDial = z.infer<typeof pendingSchema>;

const seenSchema = z.record(z.string(), z.number());

export interface DialStores {
  session: KeyValueStorage | null;
  local: KeyValueStorage | null;
  now: () => number;
}

// The seen map without the entries whose window has passed.
export function readSeen(stores: DialStores): Record<string, number> {
  let parsed: Record<string, number> = {};
  try {
    const text = stores.local?.getItem(SEEN_KEY);
    const result = text ? seenSchema.safeParse(JSON.parse(text)) : null;
    if (result?.success) parsed = result.data;
  } catch {
    parsed = {};
  }
  const now = stores.now();
  return Object.fromEntries(
    Object.entries(parsed).filter(([key, at]) => now - at <= (key.startsWith("id:") ? SEEN_ID_MS : SEEN_OTHER_MS)),
  );
}

function markSeen(stores: DialStores, key: string): void {
  const seen = readSeen(stores);
  seen[key] = stores.now();
  stores.local?.setItem(SEEN_KEY, JSON.stringify(seen));
}

export type QueueOutcome = "queued" | "seen" | "not-stored";

// Parks an intent for the application, replacing any earlier one, and says so with the page event.
export function queueDialIntent(
  intent: DialIntent,
  stores: DialStores & { owner: string | null; dispatch: (event: string) => void },
): QueueOutcome {
  try {
    if (intentKey(intent) in readSeen(stores)) return "seen";
    const entry: PendingDial = { raw: intent.raw, at: stores.now(), owner: stores.owner, source: intent.source, id: intent.id };
    if (!stores.session) return "not-stored";
    stores.session.setItem(PENDING_DIAL_KEY, JSON.stringify(entry));
  } catch {
    // Storage refused: the request is dropped.
    return "not-stored";
  }
  stores.dispatch(PENDING_DIAL_EVENT);
  return "queued";
}

// Whether anything is parked (read without taking it).
export function hasPendingDial(stores: DialStores): boolean {
  try {
    return (stores.session?.getItem(PENDING_DIAL_KEY) ?? null) !== null;
  } catch {
    return false;
  }
}

export interface TakenDial {
  intent: DialIntent;
  at: number;
  owner: string | null;
}

// Takes the parked entry for this user, if it may be taken: read and removed in any case.
export function takePendingDial(stores: DialStores, userId: string): TakenDial | null {
  let text: string | null;
  try {
    text = stores.session?.getItem(PENDING_DIAL_KEY) ?? null;
    if (text === null) return null;
    stores.session?.removeItem(PENDING_DIAL_KEY);
  } catch {
    return null;
  }
  let entry: PendingDial;
  try {
    const parsed = pendingSchema.safeParse(JSON.parse(text));
    if (!parsed.success) return null;
    entry = parsed.data;
  } catch {
    return null;
  }
  const now = stores.now();
  if (now - entry.at > PENDING_MAX_AGE_MS || entry.at - now > PENDING_MAX_AHEAD_MS) return null;
  if (entry.owner !== null && entry.owner !== userId) return null;
  const intent = rebuildDialIntent(entry.raw, entry.id, entry.source);
  if (!intent) return null;
  try {
    const key = intentKey(intent);
    if (key in readSeen(stores)) return null;
    markSeen(stores, key);
  } catch {
    // Without the seen map the request is still taken once here: it was removed above.
  }
  return { intent, at: entry.at, owner: entry.owner };
}
