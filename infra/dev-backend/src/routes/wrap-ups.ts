import {
  type WrapUp,
  type WrapUpObligation,
  dispositionReplySchema,
  dispositionTagInputSchema,
  dispositionTagOrderSchema,
  dispositionTagPatchSchema,
  dispositionTagReplySchema,
  dispositionTagsReplySchema,
  obligationReplySchema,
  overrideObligationBodySchema,
  setDispositionBodySchema,
  submitWrapUpBodySchema,
  wrapUpObligationsReplySchema,
  wrapUpReplySchema,
} from "../../../../clients/web-app/src/contracts/api/callcenter.schemas";
import {
  type Callcenter,
  type Obligation,
  callcenterOf,
  hintLiveBoard,
  isAdmin,
  isSupervisorOrAdmin,
} from "../callcenter/callcenter-store";
import { ReplyError, type RequestContext, type Router, apiError, json } from "../router";
import type { Store, UserRecord } from "../store/store";
import { callcenterAuth } from "./callcenter";

// Wrap-up obligations (opened when an agent's queue call ends, closed by the agent's wrap-up or a
// supervisor's override), the wrap-up of a call with its idempotency key, dispositions, and the
// workspace's disposition tags.

const RECENTLY_CLOSED_MS = 10 * 60_000;
const iso = (ms: number | null) => (ms === null ? null : new Date(ms).toISOString());

export function toObligation(store: Store, centre: Callcenter, obligation: Obligation): WrapUpObligation {
  return {
    id: obligation.id,
    callSessionId: obligation.callSessionId,
    userId: obligation.userId,
    userName: store.users.get(obligation.userId)?.name ?? "Unknown",
    queueId: obligation.queueId,
    queueName: obligation.queueId ? (centre.queues.get(obligation.queueId)?.name ?? null) : null,
    callerNumber: obligation.callerNumber,
    status: obligation.status,
    openedAt: iso(obligation.openedAt)!,
    closedAt: iso(obligation.closedAt),
    closedByUserId: obligation.closedByUserId,
    overrideReason: obligation.overrideReason,
  };
}

// Announces a wrap-up that opened or closed to its agent and to the live board.
export function publishWrapUp(store: Store, workspaceId: string, obligation: Obligation, type: "agent.wrapup.opened" | "agent.wrapup.completed"): void {
  store.bus.publish(`user:${obligation.userId}`, { type, payload: { obligationId: obligation.id, callSessionId: obligation.callSessionId } });
  hintLiveBoard(store, workspaceId, type, { userId: obligation.userId });
}

function obligationOfCall(centre: Callcenter, callSessionId: string, userId: string): Obligation | undefined {
  return [...centre.obligations.values()].find((o) => o.callSessionId === callSessionId && o.userId === userId);
}

function wrapUpOf(centre: Callcenter, callSessionId: string, user: UserRecord): WrapUp {
  const obligation = obligationOfCall(centre, callSessionId, user.id);
  const queue = obligation?.queueId ? centre.queues.get(obligation.queueId) : undefined;
  const form = queue?.wrapUpFormId ? centre.forms.get(queue.wrapUpFormId) : undefined;
  const set = queue?.dispositionSetId ? centre.sets.get(queue.dispositionSetId) : undefined;
  const choices = (set?.tagIds ?? centre.tags.map((tag) => tag.id))
    .map((tagId) => centre.tags.find((tag) => tag.id === tagId))
    .filter((tag) => tag !== undefined && !tag.retired)
    .map((tag) => ({ tagId: tag!.id, label: tag!.label }));
  const record = centre.wrapUps.get(callSessionId);
  const tagId = centre.dispositions.get(callSessionId) ?? null;
  const tag = tagId ? centre.tags.find((candidate) => candidate.id === tagId) : undefined;
  return {
    callSessionId,
    status: !obligation ? "not_required" : obligation.status === "open" ? "open" : "completed",
    form: form ? { id: form.id, name: form.name, fields: form.fields } : null,
    dispositions: choices,
    disposition: tag ? { tagId: tag.id, label: tag.label } : null,
    values: record?.values ?? {},
    submittedAt: iso(record?.submittedAt ?? null),
  };
}

function requireAdmin(ctx: RequestContext): { user: UserRecord; centre: Callcenter; workspaceId: string } {
  const { user, workspace } = ctx.auth();
  if (!isAdmin(user)) throw new ReplyError(apiError(403, "insufficient_scope"));
  return { user, centre: callcenterOf(ctx.store, workspace.id), workspaceId: workspace.id };
}

export function registerWrapUpRoutes(router: Router): void {
  router.get("/v1/me/wrap-up-obligations", (ctx) => {
    const { user, centre } = callcenterAuth(ctx);
    const now = ctx.store.now();
    const obligations = [...centre.obligations.values()]
      .filter((o) => o.userId === user.id && (o.status === "open" || (o.closedAt ?? 0) > now - RECENTLY_CLOSED_MS))
      .sort((a, b) => a.openedAt - b.openedAt)
      .map((o) => toObligation(ctx.store, centre, o));
    return json(wrapUpObligationsReplySchema.parse({ obligations }));
  });

  router.get("/v1/wrap-up-obligations", (ctx) => {
    const { centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    const status = ctx.url.searchParams.get("status") ?? "open";
    const obligations = [...centre.obligations.values()]
      .filter((o) => o.status === status)
      .sort((a, b) => a.openedAt - b.openedAt)
      .map((o) => toObligation(ctx.store, centre, o));
    return json(wrapUpObligationsReplySchema.parse({ obligations }));
  });

  router.post("/v1/wrap-up-obligations/:id/override", async (ctx) => {
    const { user, workspace, centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    const { reason } = await ctx.body(overrideObligationBodySchema);
    const obligation = centre.obligations.get(ctx.params.id ?? "");
    if (!obligation) return apiError(404, "not_found");
    if (obligation.status !== "open") return apiError(409, "wrapup_obligation_completed");
    Object.assign(obligation, { status: "overridden", closedAt: ctx.store.now(), closedByUserId: user.id, overrideReason: reason });
    publishWrapUp(ctx.store, workspace.id, obligation, "agent.wrapup.completed");
    return json(obligationReplySchema.parse({ obligation: toObligation(ctx.store, centre, obligation) }));
  });

  router.get("/v1/call-sessions/:id/wrap-up", (ctx) => {
    const { user, centre } = callcenterAuth(ctx);
    return json(wrapUpReplySchema.parse({ wrapUp: wrapUpOf(centre, ctx.params.id ?? "", user) }));
  });

  router.post("/v1/call-sessions/:id/wrap-up", async (ctx) => {
    const { user, workspace, centre } = callcenterAuth(ctx);
    const key = ctx.request.headers.get("idempotency-key")?.trim();
    if (!key) return apiError(400, "invalid_request", "The idempotency-key header is required.");
    const callSessionId = ctx.params.id ?? "";
    const body = await ctx.body(submitWrapUpBodySchema);
    const bodyText = JSON.stringify(body);
    const record = centre.wrapUps.get(callSessionId) ?? { callSessionId, values: {}, dispositionTagId: null, submittedAt: null, idempotency: new Map() };
    const seen = record.idempotency.get(key);
    if (seen) return seen.body === bodyText ? json(seen.reply) : apiError(409, "idempotency_key_conflict");

    const obligation = obligationOfCall(centre, callSessionId, user.id);
    if (!obligation) return apiError(404, "wrapup_state_unavailable");
    if (obligation.status !== "open") return apiError(409, "wrapup_obligation_completed");
    if ([...centre.entries.values()].some((entry) => entry.callSessionId === callSessionId && entry.state === "connected")) {
      return apiError(409, "wrapup_call_in_progress");
    }
    const current = wrapUpOf(centre, callSessionId, user);
    if (!current.form && current.dispositions.length === 0) return apiError(409, "wrapup_form_not_resolved");
    const missing = (current.form?.fields ?? []).filter((field) => {
      const value = body.values[field.id];
      return field.required && (value === undefined || value === "" || value === false);
    });
    const unknownTag = body.dispositionTagId !== null && !current.dispositions.some((choice) => choice.tagId === body.dispositionTagId);
    if (missing.length > 0 || unknownTag) return apiError(422, "invalid_wrapup", undefined, { fields: missing.map((field) => field.id) });

    record.values = body.values;
    record.dispositionTagId = body.dispositionTagId;
    record.submittedAt = ctx.store.now();
    centre.wrapUps.set(callSessionId, record);
    if (body.dispositionTagId) centre.dispositions.set(callSessionId, body.dispositionTagId);
    Object.assign(obligation, { status: "completed", closedAt: ctx.store.now(), closedByUserId: user.id });
    publishWrapUp(ctx.store, workspace.id, obligation, "agent.wrapup.completed");
    const reply = wrapUpReplySchema.parse({ wrapUp: wrapUpOf(centre, callSessionId, user) });
    record.idempotency.set(key, { body: bodyText, reply });
    return json(reply);
  });

  router.post("/v1/call-sessions/:id/disposition", async (ctx) => {
    const { user, centre } = callcenterAuth(ctx);
    const { tagId } = await ctx.body(setDispositionBodySchema);
    const callSessionId = ctx.params.id ?? "";
    const choice = wrapUpOf(centre, callSessionId, user).dispositions.find((candidate) => candidate.tagId === tagId);
    if (!choice) return apiError(400, "invalid_body", "That disposition isn't offered for this call.");
    centre.dispositions.set(callSessionId, tagId);
    return json(dispositionReplySchema.parse({ disposition: choice }));
  });

  // Disposition tags belong to the workspace: everyone reads them, admins change them.
  router.get("/v1/disposition-tags", (ctx) => {
    const { workspace } = ctx.auth();
    const centre = callcenterOf(ctx.store, workspace.id);
    const includeRetired = ctx.url.searchParams.get("includeRetired") === "true";
    return json(dispositionTagsReplySchema.parse({ tags: centre.tags.filter((tag) => includeRetired || !tag.retired) }));
  });
  router.post("/v1/disposition-tags", async (ctx) => {
    const { centre } = requireAdmin(ctx);
    const { label } = await ctx.body(dispositionTagInputSchema);
    if (centre.tags.some((tag) => !tag.retired && tag.label.toLowerCase() === label.toLowerCase())) {
      return apiError(409, "tag_exists", `A tag named ${label} exists already.`);
    }
    const tag = { id: ctx.store.newId("tag"), label, retired: false };
    centre.tags.push(tag);
    return json(dispositionTagReplySchema.parse({ tag }), 201);
  });
  router.patch("/v1/disposition-tags/:id", async (ctx) => {
    const { centre } = requireAdmin(ctx);
    const tag = centre.tags.find((candidate) => candidate.id === ctx.params.id);
    if (!tag) return apiError(404, "not_found");
    const patch = await ctx.body(dispositionTagPatchSchema);
    if (patch.label !== undefined && centre.tags.some((other) => other.id !== tag.id && !other.retired && other.label.toLowerCase() === patch.label!.toLowerCase())) {
      return apiError(409, "tag_exists", `A tag named ${patch.label} exists already.`);
    }
    Object.assign(tag, patch);
    return json(dispositionTagReplySchema.parse({ tag }));
  });
  router.put("/v1/disposition-tags/order", async (ctx) => {
    const { centre } = requireAdmin(ctx);
    const { tagIds } = await ctx.body(dispositionTagOrderSchema);
    const known = new Set(centre.tags.map((tag) => tag.id));
    if (tagIds.length !== known.size || new Set(tagIds).size !== tagIds.length || !tagIds.every((id) => known.has(id))) {
      return apiError(400, "invalid_body", "The order must name every tag once.");
    }
    centre.tags.sort((a, b) => tagIds.indexOf(a.id) - tagIds.indexOf(b.id));
    return json(dispositionTagsReplySchema.parse({ tags: centre.tags }));
  });
}
