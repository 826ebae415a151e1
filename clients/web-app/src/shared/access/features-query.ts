import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "../api/http-client";
import { featuresReplySchema } from "@/contracts/api/features.schemas";

export const FEATURES_FRESH_MS = 60_000;

// GET /features for one user of one workspace.
export function featuresQuery(http: HttpClient, workspaceId: string, userId: string) {
  return queryOptions({
    queryKey: ["features", workspaceId, userId] as const,
    queryFn: ({ signal }) => http.requestParsed("/features", featuresReplySchema, { signal }),
    staleTime: FEATURES_FRESH_MS,
    retry: 1,
  });
}
