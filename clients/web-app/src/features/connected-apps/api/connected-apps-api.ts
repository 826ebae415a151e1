import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { type OAuthDecision, connectedAppListSchema, oauthDecisionReplySchema, oauthRequestSchema } from "@/contracts/api/connected-apps.schemas";

const id = (value: string) => encodeURIComponent(value);

export const connectedAppKeys = {
  all: (workspaceId: string, userId: string) => ["connected-apps", workspaceId, userId] as const,
  list: (workspaceId: string, userId: string) => [...connectedAppKeys.all(workspaceId, userId), "list"] as const,
  request: (workspaceId: string, userId: string, requestId: string) => [...connectedAppKeys.all(workspaceId, userId), "request", requestId] as const,
};

// GET /v1/me/connected-apps
export function connectedAppsQuery(http: HttpClient, workspaceId: string, userId: string) {
  return queryOptions({
    queryKey: connectedAppKeys.list(workspaceId, userId),
    queryFn: ({ signal }) => http.requestParsed("/v1/me/connected-apps", connectedAppListSchema, { signal }),
    staleTime: 30_000,
  });
}

// GET /oauth/requests/{id}: read once; a consent request is not read again behind the user's back.
export function oauthRequestQuery(http: HttpClient, workspaceId: string, userId: string, requestId: string) {
  return queryOptions({
    queryKey: connectedAppKeys.request(workspaceId, userId, requestId),
    queryFn: ({ signal }) => http.requestParsed(`/oauth/requests/${id(requestId)}`, oauthRequestSchema, { signal }),
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });
}

export const connectedAppsApi = {
  decide: (http: HttpClient, requestId: string, decision: OAuthDecision) =>
    http.requestParsed(`/oauth/requests/${id(requestId)}/decision`, oauthDecisionReplySchema, { method: "POST", body: decision }),
  revoke: (http: HttpClient, appId: string) => http.request(`/v1/me/connected-apps/${id(appId)}`, { method: "DELETE" }),
};

/** The address an agent client is given to connect to this workspace's tools. */
export function agentAddress(http: HttpClient): string {
  return `${http.baseUrl.replace(/\/+$/, "")}/mcp`;
}
