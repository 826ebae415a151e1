import { z } from "zod";
import { callReportBodySchema, type CallReportBody } from "../../../../clients/web-app/src/contracts/api/call-reports.schemas";
import { callSessionListSchema } from "../../../../clients/web-app/src/contracts/api/call-sessions.schemas";
import { CALL_SESSION_UPDATED } from "../../../../clients/web-app/src/contracts/api/realtime.schemas";
import { type Router, apiError, json } from "../router";
import { recordingsList } from "./recordings";
import { followReportedCall } from "../callcenter/callcenter-store";
import { fileMissedCall, inboxList } from "./call-details";
import { toCallSession } from "./call-session-view";
import type { CallSessionRecord, Store, UserRecord } from "../store/store";

const listQuerySchema = z.object({
  limit: z.coerce.number().int().min(1).max(100).default(25),
});

function ownNumber(store: Store, user: UserRecord): string {
  for (const seat of store.seats.values()) {
    if (seat.userId !== user.id || !seat.outboundNumberId) continue;
    const number = store.numbers.get(seat.outboundNumberId);
    if (number) return number.e164;
  }
  return "";
}

function contactFor(store: Store, workspaceId: string, e164: string): string | null {
  for (const contact of store.contacts.values()) {
    if (contact.workspaceId === workspaceId && contact.phoneNumbers.some((n) => n.e164 === e164)) return contact.id;
  }
  return null;
}

// A report creates the call session on its first phase and updates it on the next ones.
function applyReport(store: Store, user: UserRecord, report: CallReportBody): CallSessionRecord {
  let record = [...store.callSessions.values()].find(
    (r) => r.workspaceId === user.workspaceId && r.providerCallId === report.providerCallId,
  );
  const own = ownNumber(store, user);
  const fromNumber = report.callerNumber ?? (report.direction === "outbound" ? own : "");
  const toNumber = report.calleeNumber ?? (report.direction === "inbound" ? own : "");
  const remote = report.direction === "inbound" ? fromNumber : toNumber;
  const ended = report.endedAt !== null;
  const status: CallSessionRecord["status"] = !ended ? "in_progress" : report.answeredAt ? "completed" : "missed";
  if (!record) {
    record = {
      id: store.newId("cs"),
      workspaceId: user.workspaceId,
      userId: user.id,
      providerCallId: report.providerCallId,
      direction: report.direction,
      fromNumber,
      toNumber,
      status,
      startedAt: report.startedAt,
      answeredAt: null,
      endedAt: null,
      durationSeconds: null,
      contactId: remote ? contactFor(store, user.workspaceId, remote) : null,
    };
    store.callSessions.set(record.id, record);
  }
  // A late report of an earlier phase never reopens an ended call.
  if (record.endedAt !== null && !ended) return record;
  record.status = status;
  record.answeredAt = report.answeredAt ?? record.answeredAt;
  record.endedAt = report.endedAt;
  record.durationSeconds = report.durationSeconds;
  record.hangupCause = report.hangupCause;
  record.endDisposition = report.endDisposition;
  if (status === "missed" && record.direction === "inbound" && report.endDisposition !== "rejected") fileMissedCall(store, user, record);
  followReportedCall(store, user.workspaceId, user.id, { routedCallKey: report.routedCallKey, answeredAt: record.answeredAt, ended });
  return record;
}

export function registerCallRoutes(router: Router): void {
  // The caller's own calls, newest first (the recent-calls list).
  router.get("/call-sessions", (ctx) => {
    // The shared voicemail and missed-call boxes are a view of the same list.
    if (ctx.url.searchParams.get("view") === "inbox") return inboxList(ctx);
    if (ctx.url.searchParams.get("view") === "recordings") return recordingsList(ctx);
    const { user } = ctx.auth();
    const query = listQuerySchema.safeParse(Object.fromEntries(ctx.url.searchParams));
    if (!query.success) return apiError(400, "invalid_query", z.prettifyError(query.error));
    const items = [...ctx.store.callSessions.values()]
      .filter((record) => record.userId === user.id)
      .sort((a, b) => Date.parse(b.startedAt) - Date.parse(a.startedAt))
      .slice(0, query.data.limit)
      .map((record) => toCallSession(ctx.store, record));
    return json(callSessionListSchema.parse({ items, nextCursor: null }));
  });

  router.post("/call-reports", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const report = await ctx.body(callReportBodySchema);
    const record = applyReport(ctx.store, user, report);
    const event = { type: CALL_SESSION_UPDATED, payload: { callSessionId: record.id } };
    ctx.store.bus.publish(`company:${workspace.id}`, event);
    ctx.store.bus.publish(`user:${user.id}`, event);
    return json({ callSessionId: record.id });
  });
}
