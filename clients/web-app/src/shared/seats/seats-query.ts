import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "../api/http-client";
import { seatsReplySchema } from "@/contracts/api/provisioning.schemas";

// The workspace's seats (who has a phone line), for the admin screens that show or pick them. The
// line's start-up reads its seat fresh on its own, never from this cache.
export const seatKeys = {
  all: (workspaceId: string) => ["seats", workspaceId] as const,
  list: (workspaceId: string) => [...seatKeys.all(workspaceId), "list"] as const,
};

// GET /provisioning/seats; a screen that needs a part of them takes it with `select`.
export function seatsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: seatKeys.list(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/provisioning/seats", seatsReplySchema, { signal }),
    staleTime: 30_000,
  });
}
