import { z } from "zod";
import { TRANSFER_STATUSES } from "../../../../clients/web-app/src/contracts/api/transfer.schemas";
import { type QueueEntry, callcenterOf, hintLiveBoard } from "../callcenter/callcenter-store";
import { type Router, apiError, json, noContent } from "../router";
import { publishWrapUp, toObligation } from "./wrap-ups";

// Test controls of the call centre (test mode only): scripts for the next transfers and monitors
// of a user, the legs the back-end sent to a user's phone, callers in the queues, and wrap-ups.

const refusalSchema = z.object({ status: z.number().int().min(400).max(599), error: z.string().min(1), failure: z.string().optional() });

const transferScriptSchema = z.object({
  outcome: z.enum(["answered", "no_answer", "caller_gone", "failed", "pending"]).default("answered"),
  failure: z.string().optional(),
  afterMs: z.number().int().min(0).max(600_000).default(1500),
  refuse: refusalSchema.optional(),
});

const monitorScriptSchema = z.object({
  outcome: z.enum(["active", "failed", "pending"]).default("active"),
  errorCode: z.string().optional(),
  afterMs: z.number().int().min(0).max(600_000).default(1000),
  refuse: refusalSchema.omit({ failure: true }).optional(),
  withoutToken: z.boolean().optional(),
});

const queueEntrySchema = z.object({
  workspaceId: z.string().min(1),
  queueName: z.string().default("Sales"),
  callerNumber: z.string().min(1),
  callerName: z.string().nullable().default(null),
  state: z.enum(["waiting", "offered", "connected"]).default("waiting"),
  // The agent it is offered to or connected with.
  agentUserId: z.string().nullable().default(null),
  routedCallKey: z.string().min(1).optional(),
  waitedSeconds: z.number().int().min(0).default(0),
  trackingLabel: z.string().nullable().default(null),
  attributes: z.array(z.object({ label: z.string(), value: z.string() })).default([]),
});

const obligationSchema = z.object({
  userId: z.string().min(1),
  callSessionId: z.string().min(1).optional(),
  queueName: z.string().default("Support"),
  callerNumber: z.string().nullable().default("+16175550163"),
});

export function registerCallcenterTestControls(router: Router): void {
  router.put("/__test/users/:id/transfer-script", async (ctx) => {
    const user = ctx.store.users.get(ctx.params.id ?? "");
    if (!user) return apiError(404, "not_found");
    const script = await ctx.body(transferScriptSchema);
    callcenterOf(ctx.store, user.workspaceId).transferScripts.set(user.id, script);
    return json({ script, statuses: TRANSFER_STATUSES });
  });

  router.put("/__test/users/:id/monitor-script", async (ctx) => {
    const user = ctx.store.users.get(ctx.params.id ?? "");
    if (!user) return apiError(404, "not_found");
    const script = await ctx.body(monitorScriptSchema);
    callcenterOf(ctx.store, user.workspaceId).monitorScripts.set(user.id, script);
    return json({ script });
  });

  // The legs the back-end sent to the user's phone since the last call, oldest first; the
  // browser tests ring them on the fake provider.
  router.post("/__test/provider-legs/take", async (ctx) => {
    const { userId } = await ctx.body(z.object({ userId: z.string().min(1) }));
    const user = ctx.store.users.get(userId);
    if (!user) return apiError(404, "not_found");
    const centre = callcenterOf(ctx.store, user.workspaceId);
    const legs = centre.legs.filter((leg) => leg.userId === userId);
    centre.legs = centre.legs.filter((leg) => leg.userId !== userId);
    return json({ legs });
  });

  router.post("/__test/queue-entries", async (ctx) => {
    const body = await ctx.body(queueEntrySchema);
    if (!ctx.store.workspaces.has(body.workspaceId)) return apiError(404, "not_found");
    const centre = callcenterOf(ctx.store, body.workspaceId);
    const queue = [...centre.queues.values()].find((candidate) => candidate.name === body.queueName);
    if (!queue) return apiError(404, "not_found", `No queue ${body.queueName}`);
    const now = ctx.store.now();
    const entry: QueueEntry = {
      id: ctx.store.newId("qe"),
      queueId: queue.id,
      callSessionId: ctx.store.newId("cs"),
      routedCallKey: body.routedCallKey ?? ctx.store.newId("rk"),
      callerNumber: body.callerNumber,
      callerName: body.callerName,
      state: body.state,
      enteredAt: now - body.waitedSeconds * 1000,
      answeredAt: body.state === "connected" ? now : null,
      agentUserId: body.agentUserId,
      trackingLabel: body.trackingLabel,
      attributes: body.attributes,
    };
    centre.entries.set(entry.id, entry);
    hintLiveBoard(ctx.store, body.workspaceId, body.state === "waiting" ? "queue.entry.entered" : "queue.entry.offered", { queueEntryId: entry.id });
    return json({ queueEntryId: entry.id, callSessionId: entry.callSessionId, routedCallKey: entry.routedCallKey }, 201);
  });

  router.delete("/__test/queue-entries/:id", (ctx) => {
    for (const workspace of ctx.store.workspaces.values()) {
      const centre = callcenterOf(ctx.store, workspace.id);
      if (centre.entries.delete(ctx.params.id ?? "")) hintLiveBoard(ctx.store, workspace.id, "queue.entry.left", { queueEntryId: ctx.params.id });
    }
    return noContent();
  });

  router.post("/__test/wrap-up-obligations", async (ctx) => {
    const body = await ctx.body(obligationSchema);
    const user = ctx.store.users.get(body.userId);
    if (!user) return apiError(404, "not_found");
    const centre = callcenterOf(ctx.store, user.workspaceId);
    const queue = [...centre.queues.values()].find((candidate) => candidate.name === body.queueName);
    const obligation = {
      id: ctx.store.newId("wob"),
      callSessionId: body.callSessionId ?? ctx.store.newId("cs"),
      userId: user.id,
      queueId: queue?.id ?? null,
      callerNumber: body.callerNumber,
      status: "open" as const,
      openedAt: ctx.store.now(),
      closedAt: null,
      closedByUserId: null,
      overrideReason: null,
    };
    centre.obligations.set(obligation.id, obligation);
    publishWrapUp(ctx.store, user.workspaceId, obligation, "agent.wrapup.opened");
    return json({ obligation: toObligation(ctx.store, centre, obligation) }, 201);
  });
}
