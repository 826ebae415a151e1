import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "../api/http-client";
import { callSessionListSchema } from "@/contracts/api/call-sessions.schemas";

export const RECENTS_LIMIT = 25;
export const RECENTS_FRESH_MS = 5000;

// The keys of every call-session query of one user of one workspace.
export const callSessionKeys = {
  all: (workspaceId: string, userId: string) => ["call-sessions", workspaceId, userId] as const,
  recents: (workspaceId: string, userId: string) => [...callSessionKeys.all(workspaceId, userId), "recents"] as const,
  details: (workspaceId: string, userId: string) => [...callSessionKeys.all(workspaceId, userId), "detail"] as const,
};

// GET /call-sessions?limit=25: the recent-calls list.
export function recentCallsQuery(http: HttpClient, workspaceId: string, userId: string) {
  return queryOptions({
    queryKey: callSessionKeys.recents(workspaceId, userId),
    queryFn: ({ signal }) => http.requestParsed(`/call-sessions?limit=${RECENTS_LIMIT}`, callSessionListSchema, { signal }),
    staleTime: RECENTS_FRESH_MS,
  });
}
