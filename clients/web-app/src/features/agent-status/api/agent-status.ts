import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { type SetAgentStatusBody, agentStatusReplySchema, statusReasonsReplySchema } from "@/contracts/api/callcenter.schemas";

export const agentStatusKeys = {
  mine: (workspaceId: string, userId: string) => ["agent-status", workspaceId, userId] as const,
  reasons: (workspaceId: string) => ["status-reasons", workspaceId] as const,
};

// GET /v1/me/status
export function myStatusQuery(http: HttpClient, workspaceId: string, userId: string) {
  return queryOptions({
    queryKey: agentStatusKeys.mine(workspaceId, userId),
    queryFn: ({ signal }) => http.requestParsed("/v1/me/status", agentStatusReplySchema, { signal }),
    staleTime: 30_000,
  });
}

// GET /v1/callcenter/status-reasons
export function statusReasonsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: agentStatusKeys.reasons(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/v1/callcenter/status-reasons", statusReasonsReplySchema, { signal }),
    staleTime: 5 * 60_000,
  });
}

// PUT /v1/me/status, or PUT /v1/agents/{userId}/status for someone else (supervisors).
export function setAgentStatus(http: HttpClient, body: SetAgentStatusBody, userId?: string) {
  const path = userId ? `/v1/agents/${encodeURIComponent(userId)}/status` : "/v1/me/status";
  return http.requestParsed(path, agentStatusReplySchema, { method: "PUT", body });
}
