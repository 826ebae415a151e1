import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import {
  type StartTransferBody,
  type TransferAction,
  startTransferReplySchema,
  transferReplySchema,
  transferTargetsReplySchema,
} from "@/contracts/api/transfer.schemas";

export const transferKeys = {
  targets: (workspaceId: string, userId: string) => ["transfer-targets", workspaceId, userId] as const,
};

// GET /calls/transfer-targets: read when the panel opens, fresh for 15 s (availability moves).
export function transferTargetsQuery(http: HttpClient, workspaceId: string, userId: string) {
  return queryOptions({
    queryKey: transferKeys.targets(workspaceId, userId),
    queryFn: ({ signal }) => http.requestParsed("/calls/transfer-targets", transferTargetsReplySchema, { signal }),
    staleTime: 15_000,
  });
}

export function transferApi(http: HttpClient) {
  const one = (transferId: string) => `/calls/transfers/${encodeURIComponent(transferId)}`;
  return {
    start: (body: StartTransferBody) =>
      http.requestParsed("/calls/transfers", startTransferReplySchema, { method: "POST", body }),
    resolve: (transferId: string, action: TransferAction, routedCallKey: string) =>
      http.requestParsed(`${one(transferId)}/${action}`, transferReplySchema, { method: "POST", body: { routedCallKey } }),
    read: (transferId: string, routedCallKey: string) =>
      http.requestParsed(`${one(transferId)}?routedCallKey=${encodeURIComponent(routedCallKey)}`, transferReplySchema),
  };
}

export type TransferApi = ReturnType<typeof transferApi>;
