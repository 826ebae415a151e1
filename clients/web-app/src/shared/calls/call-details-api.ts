import { infiniteQueryOptions, queryOptions } from "@tanstack/react-query";
import { isApiError } from "../api/api-error";
import type { HttpClient } from "../api/http-client";
import {
  callSessionDetailSchema,
  filterOptionsSchema,
  followupReplySchema,
  inboxListSchema,
  listenedReplySchema,
  transcriptSchema,
} from "@/contracts/api/call-details.schemas";
import { callSessionKeys } from "./call-sessions";

// A call's details and the shared voicemail and missed-call boxes. Their keys sit under the
// user's call-session keys, so that a call-session publication reads them again.

const id = (value: string) => encodeURIComponent(value);

export type InboxState = "open" | "mine" | "handled";

export const callDetailKeys = {
  detail: (workspaceId: string, userId: string, callSessionId: string) => [...callSessionKeys.details(workspaceId, userId), callSessionId] as const,
  transcript: (workspaceId: string, userId: string, callSessionId: string) => [...callSessionKeys.details(workspaceId, userId), callSessionId, "transcript"] as const,
  inbox: (workspaceId: string, userId: string) => [...callSessionKeys.all(workspaceId, userId), "inbox"] as const,
  inboxList: (workspaceId: string, userId: string, state: InboxState, mailboxId: string | null) => [...callDetailKeys.inbox(workspaceId, userId), state, mailboxId] as const,
  mailboxes: (workspaceId: string, userId: string) => [...callSessionKeys.all(workspaceId, userId), "mailboxes"] as const,
};

// GET /call-sessions/{id}
export function callDetailQuery(http: HttpClient, workspaceId: string, userId: string, callSessionId: string) {
  return queryOptions({
    queryKey: callDetailKeys.detail(workspaceId, userId, callSessionId),
    queryFn: ({ signal }) => http.requestParsed(`/call-sessions/${id(callSessionId)}`, callSessionDetailSchema, { signal }),
    staleTime: 10_000,
  });
}

// GET /call-sessions/{id}/transcript: null when the call has none (404).
export function transcriptQuery(http: HttpClient, workspaceId: string, userId: string, callSessionId: string) {
  return queryOptions({
    queryKey: callDetailKeys.transcript(workspaceId, userId, callSessionId),
    queryFn: async ({ signal }) => {
      try {
        return await http.requestParsed(`/call-sessions/${id(callSessionId)}/transcript`, transcriptSchema, { signal });
      } catch (error) {
        if (isApiError(error) && error.status === 404) return null;
        throw error;
      }
    },
    staleTime: 60_000,
  });
}

export const INBOX_PAGE = 25;

// GET /call-sessions?view=inbox (state, mailboxId, limit, cursor)
export function inboxQuery(http: HttpClient, workspaceId: string, userId: string, state: InboxState, mailboxId: string | null) {
  return infiniteQueryOptions({
    queryKey: callDetailKeys.inboxList(workspaceId, userId, state, mailboxId),
    queryFn: ({ signal, pageParam }) => {
      const query = new URLSearchParams({ view: "inbox", state, limit: String(INBOX_PAGE) });
      if (mailboxId) query.set("mailboxId", mailboxId);
      if (pageParam) query.set("cursor", pageParam);
      return http.requestParsed(`/call-sessions?${query.toString()}`, inboxListSchema, { signal });
    },
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.nextCursor,
    staleTime: 10_000,
  });
}

// GET /call-sessions/filter-options?kind=mailbox
export function mailboxesQuery(http: HttpClient, workspaceId: string, userId: string) {
  return queryOptions({
    queryKey: callDetailKeys.mailboxes(workspaceId, userId),
    queryFn: ({ signal }) => http.requestParsed("/call-sessions/filter-options?kind=mailbox", filterOptionsSchema, { signal }),
    staleTime: 5 * 60_000,
  });
}

export const followupApi = {
  claim: (http: HttpClient, callSessionId: string) =>
    http.requestParsed(`/call-sessions/${id(callSessionId)}/followup/claim`, followupReplySchema, { method: "POST" }),
  handled: (http: HttpClient, callSessionId: string) =>
    http.requestParsed(`/call-sessions/${id(callSessionId)}/followup/handled`, followupReplySchema, { method: "POST" }),
  listened: (http: HttpClient, callSessionId: string) =>
    http.requestParsed(`/call-sessions/${id(callSessionId)}/voicemail/listened`, listenedReplySchema, { method: "POST" }),
};
