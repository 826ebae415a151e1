import { queryOptions } from "@tanstack/react-query";
import { workspaceNumbersReplySchema } from "@/contracts/api/numbers.schemas";
import type { HttpClient } from "../api/http-client";

// The workspace's phone numbers (Numbers & Devices, and wherever an admin picks a number: a
// person's line, a texting registration). Every key starts with ["admin-numbers", workspaceId], so
// a change to a number or to whom it is assigned reads every view of them again.
export const numbersKeys = {
  all: (workspaceId: string) => ["admin-numbers", workspaceId] as const,
  list: (workspaceId: string) => [...numbersKeys.all(workspaceId), "list"] as const,
  purchases: (workspaceId: string) => [...numbersKeys.all(workspaceId), "purchases"] as const,
  readiness: (workspaceId: string) => [...numbersKeys.all(workspaceId), "readiness"] as const,
  emergency: (workspaceId: string, numberId: string) => [...numbersKeys.all(workspaceId), "emergency", numberId] as const,
};

// GET /provisioning/numbers; a screen that needs a part of them takes it with `select`.
export function workspaceNumbersQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: numbersKeys.list(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/provisioning/numbers", workspaceNumbersReplySchema, { signal }),
    staleTime: 10_000,
  });
}
