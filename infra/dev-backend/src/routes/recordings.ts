import { z } from "zod";
import { recordingsReplySchema } from "../../../../clients/web-app/src/contracts/api/callcenter.schemas";
import { isSupervisorOrAdmin } from "../callcenter/callcenter-store";
import { type RequestContext, apiError, json } from "../router";
import { callDetails } from "./call-details";
import { contactWithNumber } from "./contacts";

const querySchema = z.object({
  limit: z.coerce.number().int().min(1).max(100).default(50),
  cursor: z.coerce.number().int().min(0).default(0),
});

// GET /call-sessions?view=recordings: the team's recorded calls, newest first (team-calls:read).
export function recordingsList(ctx: RequestContext): Response {
  const { user } = ctx.auth();
  if (!isSupervisorOrAdmin(user)) return apiError(403, "insufficient_scope");
  const query = querySchema.safeParse(Object.fromEntries([...ctx.url.searchParams].filter(([key]) => key !== "view")));
  if (!query.success) return apiError(400, "invalid_query", z.prettifyError(query.error));
  const recordings = callDetails(ctx.store).recordings;
  const all = [...ctx.store.callSessions.values()]
    .filter((record) => record.workspaceId === user.workspaceId && recordings.has(record.id))
    .sort((a, b) => Date.parse(b.startedAt) - Date.parse(a.startedAt));
  const { limit, cursor } = query.data;
  const items = all.slice(cursor, cursor + limit).map((record) => {
    const agent = ctx.store.users.get(record.userId);
    const remote = record.direction === "inbound" ? record.fromNumber : record.toNumber;
    return {
      callSessionId: record.id,
      direction: record.direction,
      agentUserId: agent?.id ?? null,
      agentName: agent?.name ?? null,
      remoteNumber: remote || null,
      remoteName: remote ? (contactWithNumber(ctx.store, user.workspaceId, remote)?.name ?? null) : null,
      queueName: null,
      startedAt: record.startedAt,
      durationSeconds: Math.round(recordings.get(record.id)?.durationSeconds ?? record.durationSeconds ?? 0),
    };
  });
  const next = cursor + limit < all.length ? String(cursor + limit) : null;
  return json(recordingsReplySchema.parse({ items, nextCursor: next }));
}
