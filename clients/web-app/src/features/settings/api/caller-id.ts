import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { type CallerId, callerIdSchema } from "@/shared/telephony/provisioning.schemas";

function callerIdPath(seatId: string): string {
  return `/provisioning/seats/${encodeURIComponent(seatId)}/caller-id`;
}

// The numbers the user's seat may call from, and the one it uses.
export function callerIdQuery(http: HttpClient, seatId: string) {
  return queryOptions({
    queryKey: ["provisioning", "caller-id", seatId] as const,
    queryFn: ({ signal }) => http.requestParsed(callerIdPath(seatId), callerIdSchema, { signal }),
    staleTime: 30_000,
  });
}

export function setOutboundNumber(http: HttpClient, seatId: string, numberId: string | null): Promise<CallerId> {
  return http.requestParsed(`/provisioning/seats/${encodeURIComponent(seatId)}/outbound-number`, callerIdSchema, {
    method: "PUT",
    body: { numberId },
  });
}
