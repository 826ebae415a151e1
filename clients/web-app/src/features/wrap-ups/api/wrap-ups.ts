import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import {
  type SubmitWrapUpBody,
  dispositionReplySchema,
  wrapUpObligationsReplySchema,
  wrapUpReplySchema,
} from "@/contracts/api/callcenter.schemas";

const wrapUpPath = (callSessionId: string) => `/v1/call-sessions/${encodeURIComponent(callSessionId)}`;

// GET /v1/me/wrap-up-obligations
export async function readMyObligations(http: HttpClient) {
  return (await http.requestParsed("/v1/me/wrap-up-obligations", wrapUpObligationsReplySchema)).obligations;
}

// GET /v1/call-sessions/{id}/wrap-up: the form, the dispositions offered and what was saved.
export function wrapUpQuery(http: HttpClient, callSessionId: string) {
  return queryOptions({
    queryKey: ["wrap-up", callSessionId] as const,
    queryFn: ({ signal }) => http.requestParsed(`${wrapUpPath(callSessionId)}/wrap-up`, wrapUpReplySchema, { signal }),
    staleTime: 30_000,
  });
}

// POST /v1/call-sessions/{id}/wrap-up: the same key for a repeat of the same answers.
export function submitWrapUp(http: HttpClient, callSessionId: string, body: SubmitWrapUpBody, idempotencyKey: string) {
  return http.requestParsed(`${wrapUpPath(callSessionId)}/wrap-up`, wrapUpReplySchema, {
    method: "POST",
    body,
    headers: { "idempotency-key": idempotencyKey },
  });
}

// POST /v1/call-sessions/{id}/disposition
export function setDisposition(http: HttpClient, callSessionId: string, tagId: string) {
  return http.requestParsed(`${wrapUpPath(callSessionId)}/disposition`, dispositionReplySchema, { method: "POST", body: { tagId } });
}
