import { infiniteQueryOptions, queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import {
  type MessagingSettings,
  type SendMessage,
  bodyRemovedReplySchema,
  conversationListSchema,
  messagingSettingsSchema,
  readReplySchema,
  sendMessageReplySchema,
  senderListSchema,
  threadSchema,
} from "@/contracts/api/messages.schemas";

const id = (value: string) => encodeURIComponent(value);

// Every key of the messaging area of one workspace starts with ["messages", workspaceId].
export const messageKeys = {
  all: (workspaceId: string) => ["messages", workspaceId] as const,
  conversations: (workspaceId: string) => [...messageKeys.all(workspaceId), "conversations"] as const,
  conversationList: (workspaceId: string, senderId: string | null) => [...messageKeys.conversations(workspaceId), senderId] as const,
  threads: (workspaceId: string) => [...messageKeys.all(workspaceId), "thread"] as const,
  thread: (workspaceId: string, conversationId: string) => [...messageKeys.threads(workspaceId), conversationId] as const,
  senders: (workspaceId: string) => [...messageKeys.all(workspaceId), "senders"] as const,
  settings: (workspaceId: string) => [...messageKeys.all(workspaceId), "settings"] as const,
};

export const CONVERSATION_PAGE = 30;
export const THREAD_PAGE = 50;

// GET /conversations (senderId, limit, cursor)
export function conversationListQuery(http: HttpClient, workspaceId: string, senderId: string | null) {
  return infiniteQueryOptions({
    queryKey: messageKeys.conversationList(workspaceId, senderId),
    queryFn: ({ signal, pageParam }) => {
      const query = new URLSearchParams({ limit: String(CONVERSATION_PAGE) });
      if (senderId) query.set("senderId", senderId);
      if (pageParam) query.set("cursor", pageParam);
      return http.requestParsed(`/conversations?${query.toString()}`, conversationListSchema, { signal });
    },
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.nextCursor,
    staleTime: 15_000,
  });
}

// GET /conversations/{id} (limit, before)
export function threadQuery(http: HttpClient, workspaceId: string, conversationId: string) {
  return infiniteQueryOptions({
    queryKey: messageKeys.thread(workspaceId, conversationId),
    queryFn: ({ signal, pageParam }) => {
      const query = new URLSearchParams({ limit: String(THREAD_PAGE) });
      if (pageParam) query.set("before", pageParam);
      return http.requestParsed(`/conversations/${id(conversationId)}?${query.toString()}`, threadSchema, { signal });
    },
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.olderCursor,
    staleTime: 15_000,
  });
}

export function sendersQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: messageKeys.senders(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/conversations/senders", senderListSchema, { signal }),
    staleTime: 5 * 60_000,
  });
}

export function messagingSettingsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: messageKeys.settings(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/messaging/settings", messagingSettingsSchema, { signal }),
    staleTime: 5 * 60_000,
  });
}

export const messagesApi = {
  send: (http: HttpClient, body: SendMessage, idempotencyKey: string) =>
    http.requestParsed("/conversations/messages", sendMessageReplySchema, { method: "POST", body, headers: { "idempotency-key": idempotencyKey } }),
  markRead: (http: HttpClient, conversationId: string) =>
    http.requestParsed(`/conversations/${id(conversationId)}/read`, readReplySchema, { method: "POST" }),
  removeBody: (http: HttpClient, conversationId: string, messageId: string) =>
    http.requestParsed(`/conversations/${id(conversationId)}/messages/${id(messageId)}/body`, bodyRemovedReplySchema, { method: "DELETE" }),
  saveSettings: (http: HttpClient, settings: MessagingSettings) =>
    http.requestParsed("/messaging/settings", messagingSettingsSchema, { method: "PUT", body: settings }),
};
