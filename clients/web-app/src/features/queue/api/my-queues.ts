import type { HttpClient } from "@/shared/api/http-client";
import { myQueuesReplySchema } from "@/contracts/api/callcenter.schemas";
import type { LiveQueryOptions } from "@/shared/callcenter/use-live-query";
import type { MyQueuesReply } from "@/contracts/api/callcenter.schemas";

// GET /v1/me/queues, read by the live refresh rules.
export function myQueuesQuery(http: HttpClient, workspaceId: string, userId: string): LiveQueryOptions<MyQueuesReply> {
  return {
    queryKey: ["my-queues", workspaceId, userId],
    queryFn: ({ signal }) => http.requestParsed("/v1/me/queues", myQueuesReplySchema, { signal }),
  };
}
