import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { numbersKeys } from "@/shared/numbers/numbers-query";
import {
  type InboundRoute,
  type NumberSearchQuery,
  type PostalAddress,
  emergencyAddressSchema,
  numberSearchReplySchema,
  placeAddressReplySchema,
  placesAutocompleteReplySchema,
  purchaseSchema,
  purchasesReplySchema,
  readinessSchema,
  searchOptionsSchema,
  voiceAgentsReplySchema,
  workspaceNumberSchema,
} from "@/contracts/api/numbers.schemas";

const id = encodeURIComponent;

export function readinessQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: numbersKeys.readiness(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/provisioning/readiness", readinessSchema, { signal }),
    staleTime: 10_000,
  });
}

export const PURCHASE_POLL_MS = 1000;

// Purchases are read again every second while one is still pending.
export function purchasesQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: numbersKeys.purchases(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/provisioning/numbers/purchases", purchasesReplySchema, { signal }),
    staleTime: 5_000,
    refetchInterval: (query) => (query.state.data?.items.some((p) => p.status === "pending") ? PURCHASE_POLL_MS : false),
  });
}

export function searchOptionsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: ["number-search-options", workspaceId] as const,
    queryFn: ({ signal }) => http.requestParsed("/provisioning/numbers/search-options", searchOptionsSchema, { signal }),
    staleTime: 60 * 60_000,
  });
}

export function voiceAgentsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: ["voice-agents", workspaceId] as const,
    queryFn: ({ signal }) => http.requestParsed("/provisioning/voice-agents/agents", voiceAgentsReplySchema, { signal }),
    staleTime: 5 * 60_000,
  });
}

export function emergencyAddressQuery(http: HttpClient, workspaceId: string, numberId: string) {
  return queryOptions({
    queryKey: numbersKeys.emergency(workspaceId, numberId),
    queryFn: ({ signal }) => http.requestParsed(`/v1/provisioning/numbers/${id(numberId)}/emergency-address`, emergencyAddressSchema, { signal }),
    staleTime: 30_000,
  });
}

// The search's query string: only the filters that were given.
export function searchPath(query: NumberSearchQuery): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== undefined && value !== "") params.set(key, String(value));
  }
  return `/provisioning/numbers/search?${params.toString()}`;
}

export function searchNumbers(http: HttpClient, query: NumberSearchQuery, signal?: AbortSignal) {
  return http.requestParsed(searchPath(query), numberSearchReplySchema, { signal });
}

export function buyNumbers(http: HttpClient, numbers: string[], idempotencyKey: string) {
  return http.requestParsed("/provisioning/numbers/purchases", purchaseSchema, {
    method: "POST",
    body: { numbers },
    headers: { "idempotency-key": idempotencyKey },
  });
}

export function assignNumber(http: HttpClient, numberId: string, userId: string | null) {
  return http.requestParsed(`/provisioning/numbers/${id(numberId)}/assignment`, workspaceNumberSchema, { method: "PUT", body: { userId } });
}

export function routeNumber(http: HttpClient, numberId: string, inbound: InboundRoute) {
  return http.requestParsed(`/provisioning/numbers/${id(numberId)}/routing`, workspaceNumberSchema, { method: "PUT", body: { inbound } });
}

export function makePrimary(http: HttpClient, numberId: string) {
  return http.requestParsed(`/provisioning/numbers/${id(numberId)}/primary`, workspaceNumberSchema, { method: "PUT", body: {} });
}

export function releaseNumber(http: HttpClient, numberId: string, reason: string) {
  return http.request(`/provisioning/numbers/${id(numberId)}/release`, { method: "POST", body: { reason } });
}

export function saveEmergencyAddress(http: HttpClient, numberId: string, address: PostalAddress, placeId: string | null) {
  return http.requestParsed(`/v1/provisioning/numbers/${id(numberId)}/emergency-address`, emergencyAddressSchema, {
    method: "PUT",
    body: { address, placeId },
  });
}

export function autocompletePlaces(http: HttpClient, input: string, sessionToken: string, signal?: AbortSignal) {
  return http.requestParsed("/places/autocomplete", placesAutocompleteReplySchema, { method: "POST", body: { input, sessionToken }, signal });
}

export function lookUpPlace(http: HttpClient, placeId: string, sessionToken: string) {
  return http.requestParsed("/places/address", placeAddressReplySchema, { method: "POST", body: { placeId, sessionToken } });
}
