import { permissionsForRoles } from "../../../../clients/web-app/src/contracts/access/permissions";
import {
  type CallHandling,
  type CallHandlingUpdate,
  type WorkingHours,
  callHandlingSchema,
  callHandlingUpdateSchema,
  workingHoursSchema,
} from "../../../../clients/web-app/src/contracts/api/call-handling.schemas";
import { checkGreetingWav, measureTone, type ToneMeasure } from "../audio/greeting-wav";
import { type RequestContext, type Router, ReplyError, apiError, json, noContent } from "../router";
import type { Store, UserRecord } from "../store/store";

// Call handling per person: voicemail, greeting, working hours and forwarding, for the signed-in
// user (/v1/me/call-handling) and, for administrators, for a member (/v1/members/{id}/...).

interface StoredGreeting {
  audio: Uint8Array;
  durationSeconds: number;
  updatedAt: string;
  measure: ToneMeasure & { dataBytes: number };
}

interface CallHandlingRecord {
  voicemail: CallHandlingUpdate["voicemail"];
  forwarding: CallHandlingUpdate["forwarding"];
  workingHours: WorkingHours | null;
  greeting: StoredGreeting | null;
  uploads: number;
}

const WAV_TYPES = new Set(["audio/wav", "audio/x-wav", "audio/wave"]);
// 120 s of 16 kHz 16-bit audio is 3.84 MB; anything far beyond it is no greeting.
const MAX_GREETING_BYTES = 8 * 1024 * 1024;
const E164 = /^\+[1-9]\d{6,14}$/;

function records(store: Store): Map<string, CallHandlingRecord> {
  let map = store.extensions.get("call-handling") as Map<string, CallHandlingRecord> | undefined;
  if (!map) {
    map = new Map();
    store.extensions.set("call-handling", map);
  }
  return map;
}

function recordOf(store: Store, userId: string): CallHandlingRecord {
  const map = records(store);
  let record = map.get(userId);
  if (!record) {
    record = {
      voicemail: { enabled: true, ringSeconds: 25 },
      forwarding: { mode: "off", number: null },
      workingHours: null,
      greeting: null,
      uploads: 0,
    };
    map.set(userId, record);
  }
  return record;
}

function reply(user: UserRecord, record: CallHandlingRecord): CallHandling {
  return callHandlingSchema.parse({
    user: { id: user.id, name: user.name },
    voicemail: record.voicemail,
    greeting: {
      custom: record.greeting !== null,
      durationSeconds: record.greeting?.durationSeconds ?? null,
      updatedAt: record.greeting?.updatedAt ?? null,
    },
    workingHours: record.workingHours,
    forwarding: record.forwarding,
  });
}

// Whose settings the path names; members' only for administrators of the same workspace.
function target(ctx: RequestContext, write: boolean): UserRecord {
  const { user, workspace } = ctx.auth();
  const memberId = ctx.params.userId;
  if (memberId === undefined) return user;
  if (!permissionsForRoles(user.roles).has(write ? "members:write" : "members:read")) {
    throw new ReplyError(apiError(403, "insufficient_scope"));
  }
  const member = ctx.store.users.get(memberId);
  if (!member || member.workspaceId !== workspace.id) throw new ReplyError(apiError(404, "not_found"));
  return member;
}

function register(router: Router, base: string): void {
  router.get(base, (ctx) => {
    const user = target(ctx, false);
    return json(reply(user, recordOf(ctx.store, user.id)));
  });

  router.put(base, async (ctx) => {
    const user = target(ctx, true);
    const body = await ctx.body(callHandlingUpdateSchema);
    if (body.forwarding.mode !== "off" && !E164.test(body.forwarding.number ?? "")) {
      return apiError(400, "invalid_phone", "Forwarding needs a number in E.164 form.");
    }
    const record = recordOf(ctx.store, user.id);
    record.voicemail = body.voicemail;
    record.forwarding = { mode: body.forwarding.mode, number: body.forwarding.mode === "off" ? null : body.forwarding.number };
    return json(reply(user, record));
  });

  router.put(`${base}/working-hours`, async (ctx) => {
    const user = target(ctx, true);
    const hours = await ctx.body(workingHoursSchema);
    const record = recordOf(ctx.store, user.id);
    record.workingHours = hours;
    return json(reply(user, record));
  });

  router.delete(`${base}/working-hours`, (ctx) => {
    const user = target(ctx, true);
    const record = recordOf(ctx.store, user.id);
    record.workingHours = null;
    return json(reply(user, record));
  });

  router.post(`${base}/greeting`, async (ctx) => {
    const user = target(ctx, true);
    const type = (ctx.request.headers.get("content-type") ?? "").split(";")[0]?.trim().toLowerCase() ?? "";
    if (!WAV_TYPES.has(type)) return apiError(415, "unsupported_audio", "Greetings are uploaded as audio/wav.");
    const audio = new Uint8Array(await ctx.request.arrayBuffer());
    if (audio.length > MAX_GREETING_BYTES) return apiError(413, "unsupported_audio", "The greeting is too large.");
    const checked = checkGreetingWav(audio);
    if (!checked.ok) return apiError(422, "unsupported_audio", `The greeting is not 16 kHz mono 16-bit PCM WAV of 1 to 120 seconds: ${checked.reason}.`);
    const record = recordOf(ctx.store, user.id);
    record.greeting = {
      audio,
      durationSeconds: checked.durationSeconds,
      updatedAt: new Date(ctx.store.now()).toISOString(),
      measure: { ...measureTone(checked.samples), dataBytes: checked.dataBytes },
    };
    record.uploads += 1;
    return json({ greeting: reply(user, record).greeting }, 201);
  });

  router.get(`${base}/greeting/audio`, (ctx) => {
    const user = target(ctx, false);
    const greeting = recordOf(ctx.store, user.id).greeting;
    if (!greeting) return apiError(404, "not_found", "No custom greeting.");
    return new Response(greeting.audio.slice().buffer, { status: 200, headers: { "content-type": "audio/wav", "cache-control": "no-store" } });
  });

  router.delete(`${base}/greeting`, (ctx) => {
    const user = target(ctx, true);
    recordOf(ctx.store, user.id).greeting = null;
    return noContent();
  });
}

export function registerCallHandlingRoutes(router: Router): void {
  register(router, "/v1/me/call-handling");
  register(router, "/v1/members/:userId/call-handling");
}

// Test controls (test mode only): what the back-end measured in a user's greeting.
export function registerCallHandlingTestControls(router: Router): void {
  router.get("/__test/greetings/:userId", (ctx) => {
    const record = records(ctx.store).get(ctx.params.userId ?? "");
    if (!record?.greeting) return apiError(404, "not_found");
    return json({ ...record.greeting.measure, durationSeconds: record.greeting.durationSeconds, uploads: record.uploads });
  });
}
