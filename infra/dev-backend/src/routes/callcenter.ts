import { z } from "zod";
import {
  type Queue,
  agentStatusReplySchema,
  callcenterSettingsPatchSchema,
  callcenterSettingsReplySchema,
  dispositionSetInputSchema,
  dispositionSetPatchSchema,
  dispositionSetReplySchema,
  dispositionSetsReplySchema,
  liveSnapshotSchema,
  menuInputSchema,
  menuPatchSchema,
  menuReplySchema,
  menusReplySchema,
  myQueuesReplySchema,
  queueInputSchema,
  queueOffersReplySchema,
  queuePatchSchema,
  queueReplySchema,
  queuesReplySchema,
  setAgentStatusBodySchema,
  statusReasonsReplySchema,
  teamsReplySchema,
  wrapUpFormInputSchema,
  wrapUpFormPatchSchema,
  wrapUpFormReplySchema,
  wrapUpFormsReplySchema,
} from "../../../../clients/web-app/src/contracts/api/callcenter.schemas";
import {
  type Callcenter,
  agentState,
  callcenterOf,
  hintLiveBoard,
  isAdmin,
  isSupervisorOrAdmin,
  onCall,
} from "../callcenter/callcenter-store";
import { ReplyError, type RequestContext, type Router, apiError, json } from "../router";
import type { Store, UserRecord, WorkspaceRecord } from "../store/store";

// The call centre's paths: agent status, the user's queues, queue offers, the live board, and the
// administration of queues, phone menus, disposition sets, wrap-up forms, teams and settings.

const iso = (ms: number) => new Date(ms).toISOString();

export interface CallcenterContext {
  user: UserRecord;
  workspace: WorkspaceRecord;
  centre: Callcenter;
}

// The caller, in a workspace whose call centre is on.
export function callcenterAuth(ctx: RequestContext, allowed?: (user: UserRecord) => boolean): CallcenterContext {
  const { user, workspace } = ctx.auth();
  if (workspace.features.callcenter !== true) throw new ReplyError(apiError(403, "feature_disabled", "The call centre isn't turned on for this workspace."));
  if (allowed && !allowed(user)) throw new ReplyError(apiError(403, "insufficient_scope"));
  return { user, workspace, centre: callcenterOf(ctx.store, workspace.id) };
}

function reasonLabel(centre: Callcenter, reasonId: string | null): string | null {
  return reasonId ? (centre.reasons.find((reason) => reason.id === reasonId)?.label ?? null) : null;
}

function busyWith(store: Store, centre: Callcenter, userId: string) {
  return {
    onCall: onCall(store, centre, userId),
    wrapUp: [...centre.obligations.values()].some((obligation) => obligation.userId === userId && obligation.status === "open"),
  };
}

function agentStatusOf(store: Store, centre: Callcenter, userId: string) {
  const state = agentState(centre, userId, store.now());
  return { userId, status: state.status, reasonId: state.reasonId, reasonLabel: reasonLabel(centre, state.reasonId), since: iso(state.since) };
}

function longestWaitSince(centre: Callcenter, queueId: string): string | null {
  const waiting = [...centre.entries.values()].filter((entry) => entry.queueId === queueId && entry.state !== "connected");
  return waiting.length ? iso(Math.min(...waiting.map((entry) => entry.enteredAt))) : null;
}

function waitingCount(centre: Callcenter, queueId: string): number {
  return [...centre.entries.values()].filter((entry) => entry.queueId === queueId && entry.state !== "connected").length;
}

function availableAgents(store: Store, centre: Callcenter, queue: Queue): number {
  return queue.memberUserIds.filter((userId) => {
    const state = agentState(centre, userId, store.now());
    return state.status === "available" && !busyWith(store, centre, userId).onCall;
  }).length;
}

async function setStatus(ctx: RequestContext, centre: Callcenter, workspaceId: string, userId: string) {
  const body = await ctx.body(setAgentStatusBodySchema);
  const reasonId = body.status === "away" ? (body.reasonId ?? null) : null;
  if (reasonId && !centre.reasons.some((reason) => reason.id === reasonId && !reason.retired)) {
    throw new ReplyError(apiError(400, "invalid_body", "Unknown or retired status reason."));
  }
  const state = agentState(centre, userId, ctx.store.now());
  if (state.status !== body.status || state.reasonId !== reasonId) {
    state.status = body.status;
    state.reasonId = reasonId;
    state.since = ctx.store.now();
    hintLiveBoard(ctx.store, workspaceId, "agent.status.changed", { userId });
  }
  return json(agentStatusReplySchema.parse({ agentStatus: agentStatusOf(ctx.store, centre, userId) }));
}

// List, create and edit (retire by PATCH {retired: true}) of one kind of administration record.
function registerCrud<T extends { id: string; retired: boolean }>(
  router: Router,
  options: {
    path: string;
    key: string;
    prefix: string;
    allowed: (user: UserRecord) => boolean;
    records: (centre: Callcenter) => Map<string, T>;
    input: z.ZodType;
    patch: z.ZodType;
    list: z.ZodType;
    one: z.ZodType;
    oneKey: string;
    check?: (centre: Callcenter, record: T) => string | null;
  },
): void {
  router.get(options.path, (ctx) => {
    const { centre } = callcenterAuth(ctx, options.allowed);
    const includeRetired = ctx.url.searchParams.get("includeRetired") === "true";
    const items = [...options.records(centre).values()].filter((record) => includeRetired || !record.retired);
    return json(options.list.parse({ [options.key]: items }));
  });
  router.post(options.path, async (ctx) => {
    const { centre } = callcenterAuth(ctx, options.allowed);
    const input = (await ctx.body(options.input)) as Omit<T, "id" | "retired">;
    const record = { ...input, id: ctx.store.newId(options.prefix), retired: false } as T;
    const problem = options.check?.(centre, record);
    if (problem) return apiError(400, "invalid_body", problem);
    options.records(centre).set(record.id, record);
    return json(options.one.parse({ [options.oneKey]: record }), 201);
  });
  router.patch(`${options.path}/:id`, async (ctx) => {
    const { centre } = callcenterAuth(ctx, options.allowed);
    const existing = options.records(centre).get(ctx.params.id ?? "");
    if (!existing) return apiError(404, "not_found");
    const patch = (await ctx.body(options.patch)) as Partial<T>;
    const updated = { ...existing, ...patch } as T;
    const problem = options.check?.(centre, updated);
    if (problem) return apiError(400, "invalid_body", problem);
    options.records(centre).set(updated.id, updated);
    return json(options.one.parse({ [options.oneKey]: updated }));
  });
}

function queueProblem(centre: Callcenter, queue: Queue): string | null {
  if (queue.dispositionSetId && !centre.sets.has(queue.dispositionSetId)) return "Unknown disposition set.";
  if (queue.wrapUpFormId && !centre.forms.has(queue.wrapUpFormId)) return "Unknown wrap-up form.";
  const duplicate = [...centre.queues.values()].some((other) => other.id !== queue.id && !other.retired && other.name.toLowerCase() === queue.name.toLowerCase());
  return duplicate ? `A queue named ${queue.name} exists already.` : null;
}

const snapshotQuerySchema = z.object({ queueId: z.string().min(1).optional() });

export function registerCallcenterRoutes(router: Router): void {
  router.get("/v1/me/status", (ctx) => {
    const { user, centre } = callcenterAuth(ctx);
    return json(agentStatusReplySchema.parse({ agentStatus: agentStatusOf(ctx.store, centre, user.id) }));
  });
  router.put("/v1/me/status", (ctx) => {
    const { user, workspace, centre } = callcenterAuth(ctx);
    return setStatus(ctx, centre, workspace.id, user.id);
  });
  router.put("/v1/agents/:userId/status", (ctx) => {
    const { workspace, centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    const target = ctx.store.users.get(ctx.params.userId ?? "");
    if (!target || target.workspaceId !== workspace.id) return apiError(404, "not_found");
    return setStatus(ctx, centre, workspace.id, target.id);
  });
  router.get("/v1/callcenter/status-reasons", (ctx) => {
    const { centre } = callcenterAuth(ctx);
    return json(statusReasonsReplySchema.parse({ reasons: centre.reasons }));
  });

  // The caller's queues with the teammates in them.
  router.get("/v1/me/queues", (ctx) => {
    const { user, centre } = callcenterAuth(ctx);
    const queues = [...centre.queues.values()]
      .filter((queue) => !queue.retired && queue.memberUserIds.includes(user.id))
      .map((queue) => ({
        id: queue.id,
        name: queue.name,
        waitingCount: waitingCount(centre, queue.id),
        longestWaitSince: longestWaitSince(centre, queue.id),
        availableAgents: availableAgents(ctx.store, centre, queue),
        members: queue.memberUserIds.map((userId) => {
          const state = agentState(centre, userId, ctx.store.now());
          return {
            userId,
            name: ctx.store.users.get(userId)?.name ?? "Unknown",
            status: state.status,
            reasonLabel: reasonLabel(centre, state.reasonId),
            ...busyWith(ctx.store, centre, userId),
          };
        }),
      }));
    return json(myQueuesReplySchema.parse({ serverTime: iso(ctx.store.now()), queues }));
  });

  // Offers of queue calls to the caller, optionally for one routed call.
  router.get("/v1/me/queue-offers", (ctx) => {
    const { user, centre } = callcenterAuth(ctx);
    const wanted = ctx.url.searchParams.get("routedCallKey");
    const offers = [...centre.entries.values()]
      .filter((entry) => entry.agentUserId === user.id && entry.state !== "waiting" && (!wanted || entry.routedCallKey === wanted))
      .map((entry) => ({
        offerId: `offer-${entry.id}`,
        routedCallKey: entry.routedCallKey,
        queueId: entry.queueId,
        queueName: centre.queues.get(entry.queueId)?.name ?? "Queue",
        enteredAt: iso(entry.enteredAt),
        offeredAt: iso(entry.answeredAt ?? ctx.store.now()),
        trackingLabel: entry.trackingLabel,
        attributes: entry.attributes,
      }));
    return json(queueOffersReplySchema.parse({ serverTime: iso(ctx.store.now()), offers }));
  });

  router.get("/v1/live/snapshot", (ctx) => {
    const { workspace, centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    const query = snapshotQuerySchema.safeParse(Object.fromEntries(ctx.url.searchParams));
    if (!query.success) return apiError(400, "invalid_query");
    const queueFilter = query.data.queueId;
    const queues = [...centre.queues.values()].filter((queue) => !queue.retired && (!queueFilter || queue.id === queueFilter));
    const queueIds = new Set(queues.map((queue) => queue.id));
    const members = new Set(queues.flatMap((queue) => queue.memberUserIds));
    const nameOf = (userId: string | null) => (userId ? (ctx.store.users.get(userId)?.name ?? null) : null);
    return json(
      liveSnapshotSchema.parse({
        generatedAt: iso(ctx.store.now()),
        queues: queues.map((queue) => {
          const connected = [...centre.entries.values()].filter((entry) => entry.queueId === queue.id && entry.state === "connected");
          return {
            id: queue.id,
            name: queue.name,
            waitingCount: waitingCount(centre, queue.id),
            longestWaitSince: longestWaitSince(centre, queue.id),
            availableAgents: availableAgents(ctx.store, centre, queue),
            busyAgents: connected.length,
            answeredToday: centre.answeredToday.get(queue.id) ?? 0,
            abandonedToday: centre.abandonedToday.get(queue.id) ?? 0,
          };
        }),
        entries: [...centre.entries.values()]
          .filter((entry) => queueIds.has(entry.queueId))
          .sort((a, b) => a.enteredAt - b.enteredAt)
          .map((entry) => ({
            queueEntryId: entry.id,
            callSessionId: entry.callSessionId,
            queueId: entry.queueId,
            queueName: centre.queues.get(entry.queueId)?.name ?? "Queue",
            callerNumber: entry.callerNumber,
            callerName: entry.callerName,
            state: entry.state,
            enteredAt: iso(entry.enteredAt),
            answeredAt: entry.answeredAt === null ? null : iso(entry.answeredAt),
            agentUserId: entry.agentUserId,
            agentName: nameOf(entry.agentUserId),
          })),
        agents: ctx.store
          .workspaceUsers(workspace.id)
          .filter((user) => members.has(user.id) || centre.agents.has(user.id))
          .map((user) => {
            const state = agentState(centre, user.id, ctx.store.now());
            return {
              userId: user.id,
              name: user.name,
              status: state.status,
              reasonLabel: reasonLabel(centre, state.reasonId),
              since: iso(state.since),
              ...busyWith(ctx.store, centre, user.id),
            };
          }),
      }),
    );
  });

  registerCrud(router, {
    path: "/v1/callcenter/queues",
    key: "queues",
    oneKey: "queue",
    prefix: "q",
    allowed: isAdmin,
    records: (centre) => centre.queues,
    input: queueInputSchema,
    patch: queuePatchSchema,
    list: queuesReplySchema,
    one: queueReplySchema,
    check: queueProblem,
  });
  registerCrud(router, {
    path: "/v1/callcenter/menus",
    key: "menus",
    oneKey: "menu",
    prefix: "menu",
    allowed: isAdmin,
    records: (centre) => centre.menus,
    input: menuInputSchema,
    patch: menuPatchSchema,
    list: menusReplySchema,
    one: menuReplySchema,
    check: (_centre, menu) => (new Set(menu.options.map((o) => o.digit)).size === menu.options.length ? null : "Each key may lead to one place only."),
  });
  registerCrud(router, {
    path: "/v1/callcenter/disposition-sets",
    key: "dispositionSets",
    oneKey: "dispositionSet",
    prefix: "dset",
    allowed: isAdmin,
    records: (centre) => centre.sets,
    input: dispositionSetInputSchema,
    patch: dispositionSetPatchSchema,
    list: dispositionSetsReplySchema,
    one: dispositionSetReplySchema,
    check: (centre, set) => (set.tagIds.every((tagId) => centre.tags.some((tag) => tag.id === tagId)) ? null : "Unknown disposition tag."),
  });
  registerCrud(router, {
    path: "/v1/callcenter/wrapup-forms",
    key: "wrapupForms",
    oneKey: "wrapupForm",
    prefix: "form",
    allowed: isAdmin,
    records: (centre) => centre.forms,
    input: wrapUpFormInputSchema,
    patch: wrapUpFormPatchSchema,
    list: wrapUpFormsReplySchema,
    one: wrapUpFormReplySchema,
    check: (_centre, form) => (new Set(form.fields.map((f) => f.id)).size === form.fields.length ? null : "Two fields have the same id."),
  });

  router.get("/v1/callcenter/teams", (ctx) => {
    const { centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    const includeRetired = ctx.url.searchParams.get("includeRetired") === "true";
    return json(teamsReplySchema.parse({ teams: centre.teams.filter((team) => includeRetired || !team.retired) }));
  });
  router.get("/v1/callcenter/settings", (ctx) => {
    const { centre } = callcenterAuth(ctx);
    return json(callcenterSettingsReplySchema.parse({ settings: centre.settings }));
  });
  router.patch("/v1/callcenter/settings", async (ctx) => {
    const { centre } = callcenterAuth(ctx, isAdmin);
    centre.settings = { ...centre.settings, ...(await ctx.body(callcenterSettingsPatchSchema)) };
    return json(callcenterSettingsReplySchema.parse({ settings: centre.settings }));
  });
}
