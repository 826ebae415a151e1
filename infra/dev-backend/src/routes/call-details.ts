import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { z } from "zod";
import {
  type CallSessionDetail,
  type Followup,
  type PlaybackKind,
  type Transcript,
  callSessionDetailSchema,
  filterOptionsSchema,
  followupReplySchema,
  inboxListSchema,
  inboxQuerySchema,
  listenedReplySchema,
  playbackGrantRequestSchema,
  playbackGrantSchema,
  transcriptSchema,
} from "../../../../clients/web-app/src/contracts/api/call-details.schemas";
import { CALL_SESSION_UPDATED } from "../../../../clients/web-app/src/contracts/api/realtime.schemas";
import { type RequestContext, type Router, apiError, json } from "../router";
import type { CallSessionRecord, Store, UserRecord } from "../store/store";
import { toCallSession } from "./call-session-view";
import { contactWithNumber } from "./contacts";

// A call's details, the team's shared voicemail and missed-call boxes, transcripts, recordings and
// the short-lived grants that let the page fetch their audio without its token.

export interface MailboxRecord {
  id: string;
  workspaceId: string;
  name: string;
  e164: string;
  /** A person's own line: only they see its calls. Null for the team's shared boxes. */
  ownerUserId?: string | null;
}

export interface FollowupRecord {
  mailboxId: string;
  claimedBy: string | null;
  claimedAt: string | null;
  handledBy: string | null;
  handledAt: string | null;
}

export interface AudioRecord {
  /** A file of assets/audio/. */
  file: string;
  durationSeconds: number;
}

export interface CallDetailsData {
  mailboxes: Map<string, MailboxRecord>;
  followups: Map<string, FollowupRecord>;
  voicemails: Map<string, AudioRecord & { listenedAt: Map<string, string> }>;
  recordings: Map<string, AudioRecord>;
  transcripts: Map<string, Omit<Transcript, "callSessionId">>;
  grants: Map<string, { callSessionId: string; kind: PlaybackKind; expiresAt: number }>;
}

export function callDetails(store: Store): CallDetailsData {
  let data = store.extensions.get("call-details") as CallDetailsData | undefined;
  if (!data) {
    data = { mailboxes: new Map(), followups: new Map(), voicemails: new Map(), recordings: new Map(), transcripts: new Map(), grants: new Map() };
    store.extensions.set("call-details", data);
  }
  return data;
}

export const GRANT_TTL_MS = 5 * 60 * 1000;
// Resolved from this file's path (jsdom's URL class under Vitest is not the one node:url expects).
const AUDIO_FOLDER = resolve(dirname(fileURLToPath(import.meta.url)), "../../assets/audio");
const audioCache = new Map<string, Buffer>();

function audioBytes(file: string): Buffer {
  let bytes = audioCache.get(file);
  if (!bytes) {
    bytes = readFileSync(join(AUDIO_FOLDER, file));
    audioCache.set(file, bytes);
  }
  return bytes;
}

const SEES_TEAM_CALLS = new Set(["owner", "admin", "supervisor"]);

function boxVisibleTo(box: MailboxRecord | undefined, user: UserRecord): boolean {
  return box !== undefined && box.workspaceId === user.workspaceId && (!box.ownerUserId || box.ownerUserId === user.id);
}

/** The user's own calls, the shared boxes' calls, and, for supervisors and admins, the team's. */
function maySee(store: Store, user: UserRecord, record: CallSessionRecord): boolean {
  if (record.workspaceId !== user.workspaceId) return false;
  const data = callDetails(store);
  const followup = data.followups.get(record.id);
  if (record.userId === user.id || (followup && boxVisibleTo(data.mailboxes.get(followup.mailboxId), user))) return true;
  return user.roles.some((role) => SEES_TEAM_CALLS.has(role.toLowerCase()));
}

// A call to the person's own line that nobody answered, and that they did not decline, waits in
// their own box, already theirs.
export function fileMissedCall(store: Store, user: UserRecord, record: CallSessionRecord): void {
  const data = callDetails(store);
  if (data.followups.has(record.id)) return;
  let box = [...data.mailboxes.values()].find((m) => m.ownerUserId === user.id);
  if (!box) {
    box = { id: store.newId("mbx"), workspaceId: user.workspaceId, name: "Your line", e164: record.toNumber, ownerUserId: user.id };
    data.mailboxes.set(box.id, box);
  }
  const at = record.endedAt ?? new Date(store.now()).toISOString();
  data.followups.set(record.id, { mailboxId: box.id, claimedBy: user.id, claimedAt: at, handledBy: null, handledAt: null });
}

function person(store: Store, id: string | null): { id: string; name: string } | null {
  const user = id ? store.users.get(id) : undefined;
  return user ? { id: user.id, name: user.name } : null;
}

function toFollowup(store: Store, record: FollowupRecord): Followup {
  return {
    state: record.handledAt ? "handled" : record.claimedBy ? "claimed" : "open",
    claimedBy: person(store, record.claimedBy),
    claimedAt: record.claimedAt,
    handledBy: person(store, record.handledBy),
    handledAt: record.handledAt,
  };
}

export function toCallSessionDetail(store: Store, record: CallSessionRecord, viewer: UserRecord): CallSessionDetail {
  const data = callDetails(store);
  const remote = record.direction === "inbound" ? record.fromNumber : record.toNumber;
  const contact = (record.contactId ? store.contacts.get(record.contactId) : undefined) ?? contactWithNumber(store, record.workspaceId, remote);
  // Another person's own box stays theirs: the call shows as a team call, without it.
  const filed = data.followups.get(record.id);
  const box = filed ? data.mailboxes.get(filed.mailboxId) : undefined;
  const followup = boxVisibleTo(box, viewer) ? filed : undefined;
  const mailbox = followup ? box : undefined;
  const shared = !mailbox?.ownerUserId;
  const voicemail = data.voicemails.get(record.id);
  const recording = data.recordings.get(record.id);
  return callSessionDetailSchema.parse({
    ...toCallSession(store, record),
    userId: record.userId || null,
    remoteName: contact?.name ?? null,
    contactId: contact?.id ?? null,
    mailbox: mailbox ? { id: mailbox.id, name: mailbox.name, shared } : null,
    followup: followup ? toFollowup(store, followup) : null,
    voicemail: voicemail ? { durationSeconds: voicemail.durationSeconds, listenedAt: voicemail.listenedAt.get(viewer.id) ?? null } : null,
    recording: recording ? { durationSeconds: recording.durationSeconds } : null,
  });
}

function visibleCall(ctx: RequestContext, user: UserRecord): CallSessionRecord | Response {
  const record = ctx.store.callSessions.get(ctx.params.id ?? "");
  if (!record || !maySee(ctx.store, user, record)) return apiError(404, "not_found", "This call doesn't exist.");
  return record;
}

function publishUpdate(store: Store, record: CallSessionRecord): void {
  store.bus.publish(`company:${record.workspaceId}`, { type: CALL_SESSION_UPDATED, payload: { callSessionId: record.id } });
}

function encode(value: unknown): string {
  return Buffer.from(JSON.stringify(value)).toString("base64url");
}
const cursorSchema = z.tuple([z.string(), z.string()]);
function decode(cursor: string): [string, string] | null {
  try {
    const parsed = cursorSchema.safeParse(JSON.parse(Buffer.from(cursor, "base64url").toString("utf8")));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

/** GET /call-sessions?view=inbox: the shared boxes' missed calls and voicemails, newest first. */
export function inboxList(ctx: RequestContext): Response {
  const { user } = ctx.auth();
  const query = inboxQuerySchema.safeParse(Object.fromEntries(ctx.url.searchParams));
  if (!query.success) return apiError(400, "invalid_query", z.prettifyError(query.error));
  const { state, mailboxId, kind, limit, cursor } = query.data;
  const data = callDetails(ctx.store);
  const rows = [...data.followups.entries()]
    .map(([id, followup]) => ({ record: ctx.store.callSessions.get(id), followup }))
    .filter(
      (row): row is { record: CallSessionRecord; followup: FollowupRecord } =>
        row.record?.workspaceId === user.workspaceId && boxVisibleTo(data.mailboxes.get(row.followup.mailboxId), user),
    )
    .filter(({ record, followup }) => {
      if (mailboxId && followup.mailboxId !== mailboxId) return false;
      if (kind === "voicemail" && !data.voicemails.has(record.id)) return false;
      if (kind === "missed" && data.voicemails.has(record.id)) return false;
      if (state === "handled") return followup.handledAt !== null;
      if (state === "mine") return followup.handledAt === null && followup.claimedBy === user.id;
      return followup.handledAt === null;
    })
    .map(({ record }) => record)
    .sort((a, b) => b.startedAt.localeCompare(a.startedAt) || b.id.localeCompare(a.id));
  let start = 0;
  if (cursor) {
    const after = decode(cursor);
    if (!after) return apiError(400, "invalid_query", "The cursor is not valid.");
    const [at, id] = after;
    start = rows.findIndex((r) => r.startedAt < at || (r.startedAt === at && r.id < id));
    if (start < 0) start = rows.length;
  }
  const slice = rows.slice(start, start + limit);
  const last = slice[slice.length - 1];
  return json(
    inboxListSchema.parse({
      items: slice.map((record) => toCallSessionDetail(ctx.store, record, user)),
      nextCursor: start + limit < rows.length && last ? encode([last.startedAt, last.id]) : null,
    }),
  );
}

// The audio, with byte ranges so that the player can seek; never cached.
function audioReply(request: Request, bytes: Buffer): Response {
  const headers: Record<string, string> = { "content-type": "audio/wav", "cache-control": "no-store", "accept-ranges": "bytes" };
  const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.get("range") ?? "");
  if (range && (range[1] || range[2])) {
    const size = bytes.length;
    const start = range[1] ? Number(range[1]) : Math.max(0, size - Number(range[2]));
    const end = range[1] && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1;
    if (start >= size || start > end) return new Response(null, { status: 416, headers: { ...headers, "content-range": `bytes */${size}` } });
    return new Response(new Uint8Array(bytes.subarray(start, end + 1)), {
      status: 206,
      headers: { ...headers, "content-range": `bytes ${start}-${end}/${size}`, "content-length": String(end - start + 1) },
    });
  }
  return new Response(new Uint8Array(bytes), { status: 200, headers: { ...headers, "content-length": String(bytes.length) } });
}

// A grant in the address, or the caller's token: either lets the audio be fetched.
function audioRoute(kind: PlaybackKind) {
  return (ctx: RequestContext): Response => {
    const data = callDetails(ctx.store);
    const id = ctx.params.id ?? "";
    const token = ctx.url.searchParams.get("grant");
    if (token) {
      const grant = data.grants.get(token);
      if (!grant || grant.callSessionId !== id || grant.kind !== kind || grant.expiresAt <= ctx.store.now()) {
        return apiError(403, "playback_grant_invalid", "This playback link has expired. Play the audio again.");
      }
    } else {
      const { user } = ctx.auth();
      const record = visibleCall(ctx, user);
      if (record instanceof Response) return record;
    }
    const audio = kind === "voicemail" ? data.voicemails.get(id) : data.recordings.get(id);
    if (!audio) return apiError(404, "not_found", kind === "voicemail" ? "This call has no voicemail." : "This call has no recording.");
    return audioReply(ctx.request, audioBytes(audio.file));
  };
}

export function registerCallDetailRoutes(router: Router): void {
  router.get("/call-sessions/filter-options", (ctx) => {
    const { user } = ctx.auth();
    const kind = ctx.url.searchParams.get("kind") ?? "";
    if (kind !== "mailbox") return apiError(400, "invalid_query", "Filter options exist for kind=mailbox.");
    const options = [...callDetails(ctx.store).mailboxes.values()]
      .filter((m) => boxVisibleTo(m, user))
      .map((m) => ({ value: m.id, label: m.name }));
    return json(filterOptionsSchema.parse({ kind, options }));
  });

  router.get("/call-sessions/:id", (ctx) => {
    const { user } = ctx.auth();
    const record = visibleCall(ctx, user);
    if (record instanceof Response) return record;
    return json(toCallSessionDetail(ctx.store, record, user));
  });

  router.get("/call-sessions/:id/transcript", (ctx) => {
    const { user } = ctx.auth();
    const record = visibleCall(ctx, user);
    if (record instanceof Response) return record;
    const transcript = callDetails(ctx.store).transcripts.get(record.id);
    if (!transcript) return apiError(404, "not_found", "This call has no transcript.");
    return json(transcriptSchema.parse({ callSessionId: record.id, ...transcript }));
  });

  router.get("/call-sessions/:id/voicemail", audioRoute("voicemail"));
  router.get("/call-sessions/:id/recording", audioRoute("recording"));

  router.post("/call-sessions/:id/playback-grant", async (ctx) => {
    const { user } = ctx.auth();
    const record = visibleCall(ctx, user);
    if (record instanceof Response) return record;
    const { kind } = await ctx.body(playbackGrantRequestSchema);
    const data = callDetails(ctx.store);
    if (!(kind === "voicemail" ? data.voicemails : data.recordings).has(record.id)) {
      return apiError(404, "not_found", kind === "voicemail" ? "This call has no voicemail." : "This call has no recording.");
    }
    const now = ctx.store.now();
    for (const [token, grant] of data.grants) if (grant.expiresAt <= now) data.grants.delete(token);
    const token = randomBytes(24).toString("base64url");
    data.grants.set(token, { callSessionId: record.id, kind, expiresAt: now + GRANT_TTL_MS });
    const url = `${ctx.url.origin}/call-sessions/${encodeURIComponent(record.id)}/${kind}?grant=${token}`;
    return json(playbackGrantSchema.parse({ url, expiresAt: new Date(now + GRANT_TTL_MS).toISOString() }), 201);
  });

  router.post("/call-sessions/:id/voicemail/listened", (ctx) => {
    const { user } = ctx.auth();
    const record = visibleCall(ctx, user);
    if (record instanceof Response) return record;
    const voicemail = callDetails(ctx.store).voicemails.get(record.id);
    if (!voicemail) return apiError(404, "not_found", "This call has no voicemail.");
    const at = voicemail.listenedAt.get(user.id) ?? new Date(ctx.store.now()).toISOString();
    voicemail.listenedAt.set(user.id, at);
    return json(listenedReplySchema.parse({ listenedAt: at }));
  });

  router.post("/call-sessions/:id/followup/claim", (ctx) => {
    const { user } = ctx.auth();
    const record = visibleCall(ctx, user);
    if (record instanceof Response) return record;
    const followup = callDetails(ctx.store).followups.get(record.id);
    if (!followup) return apiError(404, "not_found", "This call isn't in a shared box.");
    if (followup.handledAt) return apiError(409, "followup_handled", `${person(ctx.store, followup.handledBy)?.name ?? "Someone"} already handled this.`);
    if (followup.claimedBy && followup.claimedBy !== user.id) {
      return apiError(409, "followup_claimed", `${person(ctx.store, followup.claimedBy)?.name ?? "Someone"} already claimed this.`);
    }
    if (!followup.claimedBy) {
      followup.claimedBy = user.id;
      followup.claimedAt = new Date(ctx.store.now()).toISOString();
      publishUpdate(ctx.store, record);
    }
    return json(followupReplySchema.parse({ followup: toFollowup(ctx.store, followup) }));
  });

  router.post("/call-sessions/:id/followup/handled", (ctx) => {
    const { user } = ctx.auth();
    const record = visibleCall(ctx, user);
    if (record instanceof Response) return record;
    const followup = callDetails(ctx.store).followups.get(record.id);
    if (!followup) return apiError(404, "not_found", "This call isn't in a shared box.");
    if (!followup.handledAt) {
      if (followup.claimedBy && followup.claimedBy !== user.id) {
        return apiError(409, "followup_claimed", `${person(ctx.store, followup.claimedBy)?.name ?? "Someone"} claimed this; only they can mark it handled.`);
      }
      const now = new Date(ctx.store.now()).toISOString();
      followup.claimedBy ??= user.id;
      followup.claimedAt ??= now;
      followup.handledBy = user.id;
      followup.handledAt = now;
      publishUpdate(ctx.store, record);
    }
    return json(followupReplySchema.parse({ followup: toFollowup(ctx.store, followup) }));
  });
}
