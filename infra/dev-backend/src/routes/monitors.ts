import {
  type Monitor,
  monitorReplySchema,
  startMonitorBodySchema,
  startMonitorReplySchema,
} from "../../../../clients/web-app/src/contracts/api/callcenter.schemas";
import { type Callcenter, type MonitorRecord, type MonitorScript, sign } from "../callcenter/callcenter-store";
import { type Router, apiError, json } from "../router";
import { callcenterAuth } from "./callcenter";
import { isSupervisorOrAdmin } from "../callcenter/callcenter-store";

// Listen-only monitors of queue calls. The back-end rings the supervisor's phone with a leg that
// carries a signed token; the monitor moves from requested to active (or failed) on a script (a
// test's, else: active after a second).

export const DEFAULT_MONITOR_SCRIPT: MonitorScript = { outcome: "active", afterMs: 1000 };
export const MONITOR_TOKEN_TTL_MS = 60_000;

function monitorState(record: MonitorRecord, now: number): Pick<Monitor, "state" | "errorCode"> {
  if (record.stopRequestedAt !== null) return { state: "stopped", errorCode: null };
  if (now - record.requestedAt < record.script.afterMs || record.script.outcome === "pending") return { state: "requested", errorCode: null };
  if (record.script.outcome === "failed") return { state: "failed", errorCode: record.script.errorCode ?? "provider_failure" };
  return { state: "active", errorCode: null };
}

function toMonitor(record: MonitorRecord, now: number): Monitor {
  return {
    id: record.id,
    ...monitorState(record, now),
    callSessionId: record.callSessionId,
    queueEntryId: record.queueEntryId,
    supervisorUserId: record.supervisorUserId,
    requestedAt: new Date(record.requestedAt).toISOString(),
    stopRequestedAt: record.stopRequestedAt === null ? null : new Date(record.stopRequestedAt).toISOString(),
  };
}

// The token: the monitor id, when it expires (ms), and a signature over both.
function monitorToken(record: MonitorRecord, now: number): string {
  const expiresAt = now + MONITOR_TOKEN_TTL_MS;
  return `${record.id}.${expiresAt}.${sign(`${record.id}.${expiresAt}`)}`;
}

function own(centre: Callcenter, id: string | undefined, userId: string): MonitorRecord | null {
  const record = centre.monitors.get(id ?? "");
  return record && record.supervisorUserId === userId ? record : null;
}

export function registerMonitorRoutes(router: Router): void {
  router.post("/v1/calls/monitors", async (ctx) => {
    const { user, workspace, centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    if (workspace.features.callcenterMonitoring !== true) return apiError(403, "feature_disabled", "Listening isn't turned on for this workspace.");
    const body = await ctx.body(startMonitorBodySchema);
    const now = ctx.store.now();
    const script = centre.monitorScripts.get(user.id) ?? DEFAULT_MONITOR_SCRIPT;
    if (script.refuse) return apiError(script.refuse.status, script.refuse.error);
    let record = [...centre.monitors.values()].find((m) => m.commandId === body.commandId && m.supervisorUserId === user.id);
    if (!record) {
      const entry = centre.entries.get(body.queueEntryId);
      if (!entry || entry.callSessionId !== body.callSessionId || entry.state !== "connected") return apiError(409, "binding_unavailable");
      record = {
        id: ctx.store.newId("mon"),
        commandId: body.commandId,
        supervisorUserId: user.id,
        callSessionId: body.callSessionId,
        queueEntryId: body.queueEntryId,
        requestedAt: now,
        stopRequestedAt: null,
        script,
      };
      centre.monitors.set(record.id, record);
    }
    const state = monitorState(record, now).state;
    const token = script.withoutToken || state === "stopped" || state === "failed" ? null : monitorToken(record, now);
    if (token) {
      const entry = centre.entries.get(record.queueEntryId);
      centre.legs.push({
        legId: ctx.store.newId("leg"),
        userId: user.id,
        kind: "monitor",
        from: entry?.callerNumber ?? "+14155550100",
        name: entry?.callerName ?? "Queue call",
        headers: [{ name: "X-Velmara-Monitor", value: token }],
      });
    }
    return json(startMonitorReplySchema.parse({ monitor: toMonitor(record, now), monitorToken: token }), 201);
  });

  router.get("/v1/calls/monitors/:id", (ctx) => {
    const { user, centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    const record = own(centre, ctx.params.id, user.id);
    if (!record) return apiError(404, "not_found");
    return json(monitorReplySchema.parse({ monitor: toMonitor(record, ctx.store.now()) }));
  });

  router.post("/v1/calls/monitors/:id/stop", (ctx) => {
    const { user, centre } = callcenterAuth(ctx, isSupervisorOrAdmin);
    const record = own(centre, ctx.params.id, user.id);
    if (!record) return apiError(404, "not_found");
    record.stopRequestedAt ??= ctx.store.now();
    return json(monitorReplySchema.parse({ monitor: toMonitor(record, ctx.store.now()) }));
  });
}
