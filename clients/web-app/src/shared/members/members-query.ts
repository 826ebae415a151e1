import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "../api/http-client";
import { membersReplySchema } from "@/contracts/api/members.schemas";

// The workspace's members (People, and wherever an admin picks a person: number assignment, ring
// targets).
export const membersKeys = {
  all: (workspaceId: string) => ["members", workspaceId] as const,
  list: (workspaceId: string) => [...membersKeys.all(workspaceId), "list"] as const,
  invites: (workspaceId: string) => [...membersKeys.all(workspaceId), "invites"] as const,
};

export function membersQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: membersKeys.list(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/v1/members", membersReplySchema, { signal }),
    staleTime: 15_000,
  });
}
