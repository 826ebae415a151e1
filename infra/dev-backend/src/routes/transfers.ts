import {
  resolveTransferBodySchema,
  startTransferBodySchema,
  startTransferReplySchema,
  transferReplySchema,
  transferTargetsReplySchema,
  type TransferView,
} from "../../../../clients/web-app/src/contracts/api/transfer.schemas";
import {
  type Callcenter,
  type TransferRecord,
  type TransferScript,
  agentState,
  callcenterOf,
  sign,
} from "../callcenter/callcenter-store";
import { type RequestContext, type Router, apiError, json } from "../router";
import type { Store, UserRecord } from "../store/store";

// Transfers of routed calls. The legs themselves are the provider's business; here a transfer
// moves through its phases on a script (a test's, else: the target answers after 1.5 s), and a
// warm transfer queues the consult leg for the user's phone (see the provider-legs test control).

export const DEFAULT_TRANSFER_SCRIPT: TransferScript = { outcome: "answered", afterMs: 1500 };
// How long a transfer stays "requested" before the back-end has dialled the target.
const REQUESTED_MS = 300;

const TERMINAL = new Set(["completed", "returned", "no_answer", "caller_gone", "failed"]);

function userNumber(store: Store, userId: string): string | null {
  for (const seat of store.seats.values()) {
    if (seat.userId === userId && seat.outboundNumberId) return store.numbers.get(seat.outboundNumberId)?.e164 ?? null;
  }
  return null;
}

export function transferStatus(record: TransferRecord, now: number): { status: TransferView["status"]; failure: string | null } {
  if (record.resolved) return { status: record.resolved, failure: null };
  const { script, mode } = record;
  const elapsed = now - record.startedAt;
  if (elapsed < REQUESTED_MS) return { status: "requested", failure: null };
  const ringing = mode === "warm" ? "consulting" : "started";
  if (elapsed < script.afterMs || script.outcome === "pending") return { status: ringing, failure: null };
  switch (script.outcome) {
    case "answered":
      return { status: mode === "warm" ? "target_answered" : "completed", failure: null };
    case "failed":
      return { status: "failed", failure: script.failure ?? "provider_rejected" };
    default:
      return { status: script.outcome, failure: null };
  }
}

function view(record: TransferRecord, now: number): TransferView {
  const { status, failure } = transferStatus(record, now);
  return { transferId: record.id, status, mode: record.mode, target: { ...record.target, name: record.targetName }, failure } as TransferView;
}

function targets(store: Store, centre: Callcenter, user: UserRecord, callcenterOn: boolean) {
  const people = store
    .workspaceUsers(user.workspaceId)
    .filter((other) => other.id !== user.id)
    .map((other) => {
      const state = agentState(centre, other.id, store.now());
      const busy = [...centre.entries.values()].some((entry) => entry.state === "connected" && entry.agentUserId === other.id);
      return { kind: "user" as const, userId: other.id, name: other.name, available: state.status === "available" && !busy, seatNames: ["Desktop app"] };
    });
  const groups = centre.ringGroups.map((group) => ({ kind: "ring_group" as const, ...group }));
  const queues = callcenterOn
    ? [...centre.queues.values()].filter((queue) => !queue.retired).map((queue) => ({ kind: "queue" as const, queueId: queue.id, name: queue.name }))
    : [];
  return [...people, ...groups, ...queues];
}

function ownTransfer(ctx: RequestContext, centre: Callcenter, user: UserRecord): TransferRecord | Response {
  const record = centre.transfers.get(ctx.params.id ?? "");
  if (!record || record.userId !== user.id) return apiError(404, "call_not_found");
  return record;
}

export function registerTransferRoutes(router: Router): void {
  router.get("/calls/transfer-targets", (ctx) => {
    const { user, workspace } = ctx.auth();
    const centre = callcenterOf(ctx.store, workspace.id);
    return json(transferTargetsReplySchema.parse({ targets: targets(ctx.store, centre, user, workspace.features.callcenter === true) }));
  });

  router.post("/calls/transfers", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const body = await ctx.body(startTransferBodySchema);
    const centre = callcenterOf(ctx.store, workspace.id);
    const now = ctx.store.now();
    if (workspace.features.callTransfer !== true) return apiError(403, "transfer_disabled", "Transfers aren't turned on for this workspace.");
    const script = centre.transferScripts.get(user.id) ?? DEFAULT_TRANSFER_SCRIPT;
    if (script.refuse) return apiError(script.refuse.status, script.refuse.error, undefined, script.refuse.failure ? { failure: script.refuse.failure } : {});
    const busy = [...centre.transfers.values()].some(
      (other) => other.routedCallKey === body.routedCallKey && !TERMINAL.has(transferStatus(other, now).status),
    );
    if (busy) return apiError(409, "transfer_in_progress");

    const target = body.target;
    let targetName: string | null = null;
    let targetNumber: string | null = null;
    switch (target.kind) {
      case "user": {
        const person = ctx.store.users.get(target.userId);
        if (!person || person.workspaceId !== workspace.id) return apiError(404, "target_not_found");
        if (person.id === user.id) return apiError(422, "target_is_self");
        if (agentState(centre, person.id, now).status !== "available") return apiError(409, "target_unavailable");
        targetName = person.name;
        targetNumber = userNumber(ctx.store, person.id);
        break;
      }
      case "ring_group": {
        const group = centre.ringGroups.find((candidate) => candidate.numberId === target.numberId);
        if (!group) return apiError(404, "target_not_found");
        targetName = group.name;
        targetNumber = group.e164;
        break;
      }
      case "queue": {
        const queue = centre.queues.get(target.queueId);
        if (!queue || queue.retired) return apiError(404, "target_not_found");
        if (workspace.features.callcenter !== true) return apiError(422, "target_invalid");
        if (body.mode === "warm") return apiError(409, "warm_transfer_unavailable");
        targetName = queue.name;
        break;
      }
      case "external":
        if (workspace.features.callTransferExternal !== true) return apiError(403, "external_not_allowed");
        targetName = target.e164;
        targetNumber = target.e164;
        break;
    }

    const record: TransferRecord = {
      id: body.transferId,
      userId: user.id,
      routedCallKey: body.routedCallKey,
      mode: body.mode,
      target: { ...target },
      targetName,
      startedAt: now,
      script,
      resolved: null,
    };
    centre.transfers.set(record.id, record);
    let consultToken: string | undefined;
    if (body.mode === "warm") {
      // The consult token: an id, the time it was made, and a signature over both.
      const tokenId = ctx.store.newId("ct");
      consultToken = `${tokenId}.${now}.${sign(`${tokenId}.${now}.${record.id}`)}`;
      centre.legs.push({
        legId: ctx.store.newId("leg"),
        userId: user.id,
        kind: "consult",
        from: targetNumber ?? "+14155550100",
        name: targetName ?? "Transfer",
        headers: [
          { name: "X-Velmara-Call", value: body.routedCallKey },
          { name: "X-Velmara-Transfer", value: consultToken },
        ],
      });
    }
    return json(startTransferReplySchema.parse({ transfer: view(record, now), ...(consultToken ? { consultToken } : {}) }), 201);
  });

  router.get("/calls/transfers/:id", (ctx) => {
    const { user, workspace } = ctx.auth();
    const centre = callcenterOf(ctx.store, workspace.id);
    const record = ownTransfer(ctx, centre, user);
    if (record instanceof Response) return record;
    if (ctx.url.searchParams.get("routedCallKey") !== record.routedCallKey) return apiError(404, "call_not_found");
    return json(transferReplySchema.parse({ transfer: view(record, ctx.store.now()) }));
  });

  for (const action of ["complete", "return"] as const) {
    router.post(`/calls/transfers/:id/${action}`, async (ctx) => {
      const { user, workspace } = ctx.auth();
      const centre = callcenterOf(ctx.store, workspace.id);
      const record = ownTransfer(ctx, centre, user);
      if (record instanceof Response) return record;
      const { routedCallKey } = await ctx.body(resolveTransferBodySchema);
      if (routedCallKey !== record.routedCallKey) return apiError(404, "call_not_found");
      const now = ctx.store.now();
      const { status } = transferStatus(record, now);
      const allowed = action === "complete" ? status === "target_answered" : record.mode === "warm" && (status === "consulting" || status === "target_answered");
      if (!allowed) return apiError(409, "invalid_state");
      record.resolved = action === "complete" ? "completed" : "returned";
      return json(transferReplySchema.parse({ transfer: view(record, now) }));
    });
  }
}
