import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { type BusinessHours, type Unanswered, numberCallHandlingSchema, numbersCallHandlingReplySchema } from "@/contracts/api/number-call-handling.schemas";

const id = encodeURIComponent;

export const numberRoutingKeys = {
  all: (workspaceId: string) => ["number-call-handling", workspaceId] as const,
  list: (workspaceId: string) => [...numberRoutingKeys.all(workspaceId), "list"] as const,
  one: (workspaceId: string, numberId: string) => [...numberRoutingKeys.all(workspaceId), "number", numberId] as const,
};

export function numbersCallHandlingQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: numberRoutingKeys.list(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/v1/numbers/call-handling", numbersCallHandlingReplySchema, { signal }),
    staleTime: 15_000,
  });
}

export function numberCallHandlingQuery(http: HttpClient, workspaceId: string, numberId: string) {
  return queryOptions({
    queryKey: numberRoutingKeys.one(workspaceId, numberId),
    queryFn: ({ signal }) => http.requestParsed(`/v1/numbers/${id(numberId)}/call-handling`, numberCallHandlingSchema, { signal }),
    staleTime: 15_000,
  });
}

const base = (numberId: string) => `/v1/numbers/${id(numberId)}/call-handling`;

export function saveBusinessHours(http: HttpClient, numberId: string, hours: BusinessHours | null) {
  return hours
    ? http.requestParsed(`${base(numberId)}/business-hours`, numberCallHandlingSchema, { method: "PUT", body: hours })
    : http.request(`${base(numberId)}/business-hours`, { method: "DELETE" });
}

export function saveRingTargets(http: HttpClient, numberId: string, body: { strategy: "simultaneous" | "in_order"; userIds: string[]; ringSeconds: number }) {
  return http.requestParsed(`${base(numberId)}/ring-targets`, numberCallHandlingSchema, { method: "PUT", body });
}

export function saveUnanswered(http: HttpClient, numberId: string, unanswered: Unanswered) {
  return http.requestParsed(`${base(numberId)}/voicemail`, numberCallHandlingSchema, { method: "PUT", body: unanswered });
}
