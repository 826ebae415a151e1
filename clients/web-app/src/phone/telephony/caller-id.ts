import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { type CallerId, callerIdSchema } from "@/contracts/api/provisioning.schemas";

export const NO_CALLER_ID_TEXT = "No caller ID set";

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

// The number the people called see: the one the line was handed (the webview's login carries it),
// else the seat's chosen outbound number, which the phone service applies to the line.
export function callerNumberInUse(lineCallerNumber: string | null, seat: CallerId | undefined): string | null {
  return lineCallerNumber?.trim() || seat?.callerNumber?.trim() || null;
}

export function callerNumberText(number: string | null): string {
  return number ? formatNumberForDisplay(number) : NO_CALLER_ID_TEXT;
}
