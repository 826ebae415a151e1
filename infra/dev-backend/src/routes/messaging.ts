import { z } from "zod";
import {
  MESSAGE_BODY_REMOVED,
  MESSAGE_CREATED,
  MESSAGE_RECEIVED,
  MESSAGE_THREAD_READ,
  type Conversation,
  type Message,
  type MessagingSettings,
  bodyRemovedReplySchema,
  conversationListSchema,
  messagingSettingsSchema,
  readReplySchema,
  sendMessageReplySchema,
  sendMessageSchema,
  senderListSchema,
  threadSchema,
} from "../../../../clients/web-app/src/contracts/api/messages.schemas";
import type { Activity } from "../../../../clients/web-app/src/contracts/api/contacts.schemas";
import { type RequestContext, type Router, apiError, json } from "../router";
import type { ContactRecord, Store, UserRecord } from "../store/store";
import { activitySources } from "./contact-activity";
import { contactWithNumber } from "./contacts";

// Text messages: conversations between a sender line of the workspace and one outside number.
// Each user keeps their own read state; a shared line's conversations are the whole team's.

export interface SharedSenderRecord {
  id: string;
  workspaceId: string;
  e164: string;
  label: string;
}

export interface ConversationRecord {
  id: string;
  workspaceId: string;
  senderId: string;
  senderNumber: string;
  counterpartNumber: string;
  updatedAt: string;
  /** When each user last read the conversation. */
  readAt: Map<string, string>;
}

export interface MessageRecord {
  id: string;
  conversationId: string;
  direction: "inbound" | "outbound";
  body: string | null;
  bodyRemovedAt: string | null;
  status: Message["status"];
  authorId: string | null;
  createdAt: string;
}

export interface MessagingData {
  sharedSenders: Map<string, SharedSenderRecord>;
  conversations: Map<string, ConversationRecord>;
  messages: Map<string, MessageRecord>;
  settings: Map<string, MessagingSettings>;
  /** Workspace id + " " + number: numbers that texted STOP. */
  optedOut: Set<string>;
  /** Idempotency keys already used: key → the reply sent. */
  sent: Map<string, { conversationId: string; messageId: string }>;
}

export function messaging(store: Store): MessagingData {
  let data = store.extensions.get("messaging") as MessagingData | undefined;
  if (!data) {
    data = { sharedSenders: new Map(), conversations: new Map(), messages: new Map(), settings: new Map(), optedOut: new Set(), sent: new Map() };
    store.extensions.set("messaging", data);
  }
  return data;
}

interface SenderLine {
  id: string;
  e164: string;
  label: string;
  shared: boolean;
}

/** The lines the user may text from: their own numbers, then the team's shared lines. */
export function sendersOf(store: Store, user: UserRecord): SenderLine[] {
  const own: SenderLine[] = [];
  for (const number of store.numbers.values()) {
    if (number.workspaceId === user.workspaceId && number.assignedUserId === user.id) {
      own.push({ id: number.id, e164: number.e164, label: number.label === "Main" ? "My number" : number.label, shared: false });
    }
  }
  const shared = [...messaging(store).sharedSenders.values()]
    .filter((s) => s.workspaceId === user.workspaceId)
    .map((s) => ({ id: s.id, e164: s.e164, label: s.label, shared: true }));
  return [...own, ...shared];
}

const DEFAULT_SETTINGS: MessagingSettings = { defaultSenderId: null, signature: null, enterToSend: true };

function toMessage(store: Store, record: MessageRecord): Message {
  const author = record.authorId ? store.users.get(record.authorId) : undefined;
  return {
    id: record.id,
    conversationId: record.conversationId,
    direction: record.direction,
    body: record.body,
    bodyRemovedAt: record.bodyRemovedAt,
    status: record.status,
    author: author ? { id: author.id, name: author.name } : null,
    createdAt: record.createdAt,
  };
}

function messagesOf(store: Store, conversationId: string): MessageRecord[] {
  return [...messaging(store).messages.values()]
    .filter((m) => m.conversationId === conversationId)
    .sort((a, b) => a.createdAt.localeCompare(b.createdAt) || a.id.localeCompare(b.id));
}

function toConversation(store: Store, record: ConversationRecord, userId: string): Conversation {
  const messages = messagesOf(store, record.id);
  const last = messages[messages.length - 1];
  const readAt = record.readAt.get(userId) ?? "";
  const contact = contactWithNumber(store, record.workspaceId, record.counterpartNumber);
  return {
    id: record.id,
    senderId: record.senderId,
    senderNumber: record.senderNumber,
    counterpartNumber: record.counterpartNumber,
    contact: contact ? { id: contact.id, name: contact.name } : null,
    lastMessage: last ? toMessage(store, last) : null,
    unreadCount: messages.filter((m) => m.direction === "inbound" && m.createdAt > readAt).length,
    optedOut: messaging(store).optedOut.has(`${record.workspaceId} ${record.counterpartNumber}`),
    updatedAt: record.updatedAt,
  };
}

function conversationFor(ctx: RequestContext, user: UserRecord): ConversationRecord | Response {
  const record = messaging(ctx.store).conversations.get(ctx.params.id ?? "");
  if (!record || record.workspaceId !== user.workspaceId || !sendersOf(ctx.store, user).some((s) => s.id === record.senderId)) {
    return apiError(404, "not_found", "This conversation doesn't exist.");
  }
  return record;
}

function publish(store: Store, workspaceId: string, type: string, conversationId: string): void {
  store.bus.publish(`company:${workspaceId}`, { type, payload: { conversationId } });
}

/** Adds a message to the conversation between the line and the number, opening it if needed. */
export function addMessage(
  store: Store,
  workspaceId: string,
  sender: { id: string; e164: string },
  counterpart: string,
  message: Omit<MessageRecord, "id" | "conversationId">,
): { conversation: ConversationRecord; message: MessageRecord } {
  const data = messaging(store);
  let conversation = [...data.conversations.values()].find(
    (c) => c.workspaceId === workspaceId && c.senderId === sender.id && c.counterpartNumber === counterpart,
  );
  if (!conversation) {
    conversation = {
      id: store.newId("conv"),
      workspaceId,
      senderId: sender.id,
      senderNumber: sender.e164,
      counterpartNumber: counterpart,
      updatedAt: message.createdAt,
      readAt: new Map(),
    };
    data.conversations.set(conversation.id, conversation);
  }
  const record: MessageRecord = { id: store.newId("msg"), conversationId: conversation.id, ...message };
  data.messages.set(record.id, record);
  if (message.createdAt > conversation.updatedAt) conversation.updatedAt = message.createdAt;
  return { conversation, message: record };
}

const listQuerySchema = z.object({
  senderId: z.string().min(1).optional(),
  limit: z.coerce.number().int().min(1).max(100).default(30),
  cursor: z.string().min(1).optional(),
});
const threadQuerySchema = z.object({
  limit: z.coerce.number().int().min(1).max(200).default(50),
  before: z.string().min(1).optional(),
});

function encode(value: unknown): string {
  return Buffer.from(JSON.stringify(value)).toString("base64url");
}
function decode(cursor: string): unknown {
  try {
    return JSON.parse(Buffer.from(cursor, "base64url").toString("utf8"));
  } catch {
    return null;
  }
}
const keySchema = z.tuple([z.string(), z.string()]);

export function registerMessagingRoutes(router: Router): void {
  if (!activitySources.includes(messageActivity)) activitySources.push(messageActivity);

  router.get("/conversations/senders", (ctx) => {
    const { user } = ctx.auth();
    return json(senderListSchema.parse({ senders: sendersOf(ctx.store, user) }));
  });

  router.get("/conversations", (ctx) => {
    const { user } = ctx.auth();
    const query = listQuerySchema.safeParse(Object.fromEntries(ctx.url.searchParams));
    if (!query.success) return apiError(400, "invalid_query", z.prettifyError(query.error));
    const { senderId, limit, cursor } = query.data;
    const lines = new Set(sendersOf(ctx.store, user).map((s) => s.id));
    if (senderId && !lines.has(senderId)) return apiError(403, "number_not_owned");
    const rows = [...messaging(ctx.store).conversations.values()]
      .filter((c) => c.workspaceId === user.workspaceId && lines.has(c.senderId) && (!senderId || c.senderId === senderId))
      .sort((a, b) => b.updatedAt.localeCompare(a.updatedAt) || b.id.localeCompare(a.id));
    let start = 0;
    if (cursor) {
      const key = keySchema.safeParse(decode(cursor));
      if (!key.success) return apiError(400, "invalid_query", "The cursor is not valid.");
      const [at, id] = key.data;
      start = rows.findIndex((c) => c.updatedAt < at || (c.updatedAt === at && c.id < id));
      if (start < 0) start = rows.length;
    }
    const slice = rows.slice(start, start + limit);
    const last = slice[slice.length - 1];
    return json(
      conversationListSchema.parse({
        items: slice.map((c) => toConversation(ctx.store, c, user.id)),
        nextCursor: start + limit < rows.length && last ? encode([last.updatedAt, last.id]) : null,
      }),
    );
  });

  router.get("/conversations/:id", (ctx) => {
    const { user } = ctx.auth();
    const conversation = conversationFor(ctx, user);
    if (conversation instanceof Response) return conversation;
    const query = threadQuerySchema.safeParse(Object.fromEntries(ctx.url.searchParams));
    if (!query.success) return apiError(400, "invalid_query", z.prettifyError(query.error));
    let messages = messagesOf(ctx.store, conversation.id);
    if (query.data.before) {
      const key = keySchema.safeParse(decode(query.data.before));
      if (!key.success) return apiError(400, "invalid_query", "The cursor is not valid.");
      const [at, id] = key.data;
      messages = messages.filter((m) => m.createdAt < at || (m.createdAt === at && m.id < id));
    }
    const page = messages.slice(-query.data.limit);
    const first = page[0];
    return json(
      threadSchema.parse({
        conversation: toConversation(ctx.store, conversation, user.id),
        messages: page.map((m) => toMessage(ctx.store, m)),
        olderCursor: messages.length > page.length && first ? encode([first.createdAt, first.id]) : null,
      }),
    );
  });

  router.post("/conversations/messages", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const body = await ctx.body(sendMessageSchema);
    const data = messaging(ctx.store);
    const key = ctx.request.headers.get("idempotency-key");
    const replay = key ? data.sent.get(`${user.id} ${key}`) : undefined;
    if (replay) {
      const message = data.messages.get(replay.messageId);
      if (message) return json(sendMessageReplySchema.parse({ conversationId: replay.conversationId, message: toMessage(ctx.store, message) }));
    }
    const sender = sendersOf(ctx.store, user).find((s) => s.id === body.senderId);
    if (!sender) return apiError(403, "number_not_owned");
    if (body.to === sender.e164) return apiError(400, "invalid_parties");
    if (data.optedOut.has(`${workspace.id} ${body.to}`)) return apiError(422, "opted_out");
    const { conversation, message } = addMessage(ctx.store, workspace.id, sender, body.to, {
      direction: "outbound",
      body: body.body,
      bodyRemovedAt: null,
      status: "sent",
      authorId: user.id,
      createdAt: new Date(ctx.store.now()).toISOString(),
    });
    // The sender has read everything up to their own message.
    conversation.readAt.set(user.id, message.createdAt);
    if (key) data.sent.set(`${user.id} ${key}`, { conversationId: conversation.id, messageId: message.id });
    publish(ctx.store, workspace.id, MESSAGE_CREATED, conversation.id);
    return json(sendMessageReplySchema.parse({ conversationId: conversation.id, message: toMessage(ctx.store, message) }), 201);
  });

  router.post("/conversations/:id/read", (ctx) => {
    const { user, workspace } = ctx.auth();
    const conversation = conversationFor(ctx, user);
    if (conversation instanceof Response) return conversation;
    const messages = messagesOf(ctx.store, conversation.id);
    const last = messages[messages.length - 1];
    conversation.readAt.set(user.id, last ? last.createdAt : new Date(ctx.store.now()).toISOString());
    publish(ctx.store, workspace.id, MESSAGE_THREAD_READ, conversation.id);
    return json(readReplySchema.parse({ conversationId: conversation.id, unreadCount: 0 }));
  });

  router.delete("/conversations/:id/messages/:messageId/body", (ctx) => {
    const { user, workspace } = ctx.auth();
    const conversation = conversationFor(ctx, user);
    if (conversation instanceof Response) return conversation;
    const message = messaging(ctx.store).messages.get(ctx.params.messageId ?? "");
    if (!message) return apiError(404, "not_found", "This message doesn't exist.");
    if (message.conversationId !== conversation.id) return apiError(409, "thread_mismatch");
    if (message.status === "queued") return apiError(409, "message_in_flight");
    if (message.body !== null) {
      message.body = null;
      message.bodyRemovedAt = new Date(ctx.store.now()).toISOString();
      publish(ctx.store, workspace.id, MESSAGE_BODY_REMOVED, conversation.id);
    }
    return json(bodyRemovedReplySchema.parse({ message: toMessage(ctx.store, message) }));
  });

  router.get("/messaging/settings", (ctx) => {
    const { user } = ctx.auth();
    return json(messagingSettingsSchema.parse(messaging(ctx.store).settings.get(user.id) ?? DEFAULT_SETTINGS));
  });

  router.put("/messaging/settings", async (ctx) => {
    const { user } = ctx.auth();
    const body = await ctx.body(messagingSettingsSchema);
    if (body.defaultSenderId && !sendersOf(ctx.store, user).some((s) => s.id === body.defaultSenderId)) return apiError(403, "number_not_owned");
    const settings = { ...body, signature: body.signature?.trim() || null };
    messaging(ctx.store).settings.set(user.id, settings);
    return json(messagingSettingsSchema.parse(settings));
  });
}

const inboundSchema = z.object({
  workspaceId: z.string().min(1),
  /** The workspace line the text arrives on. */
  to: z.string().min(1),
  from: z.string().regex(/^\+[1-9][0-9]{6,14}$/),
  body: z.string().min(1).max(1600),
});

// Test mode: a text from outside arrives on one of the workspace's lines.
export function registerMessagingTestControls(router: Router): void {
  router.post("/__test/messages/inbound", async (ctx) => {
    const body = await ctx.body(inboundSchema);
    const line =
      [...messaging(ctx.store).sharedSenders.values()].find((s) => s.workspaceId === body.workspaceId && s.e164 === body.to) ??
      [...ctx.store.numbers.values()].find((n) => n.workspaceId === body.workspaceId && n.e164 === body.to);
    if (!line) return apiError(404, "not_found", "No such line in the workspace.");
    const { conversation, message } = addMessage(ctx.store, body.workspaceId, line, body.from, {
      direction: "inbound",
      body: body.body,
      bodyRemovedAt: null,
      status: "received",
      authorId: null,
      createdAt: new Date(ctx.store.now()).toISOString(),
    });
    publish(ctx.store, body.workspaceId, MESSAGE_RECEIVED, conversation.id);
    return json({ conversationId: conversation.id, messageId: message.id }, 201);
  });
}

// Only the conversations of lines the viewer texts from: another person's own line stays theirs.
function messageActivity(store: Store, contact: ContactRecord, viewer: UserRecord): Activity[] {
  const numbers = new Set(contact.phoneNumbers.map((n) => n.e164));
  const lines = new Set(sendersOf(store, viewer).map((s) => s.id));
  const data = messaging(store);
  const conversations = new Set(
    [...data.conversations.values()]
      .filter((c) => c.workspaceId === contact.workspaceId && lines.has(c.senderId) && numbers.has(c.counterpartNumber))
      .map((c) => c.id),
  );
  const entries: Activity[] = [];
  for (const message of data.messages.values()) {
    if (!conversations.has(message.conversationId)) continue;
    const author = message.authorId ? store.users.get(message.authorId) : undefined;
    entries.push({
      id: `msg-${message.id}`,
      kind: "message",
      at: message.createdAt,
      direction: message.direction,
      summary: message.body ?? "Message removed",
      durationSeconds: null,
      callSessionId: null,
      conversationId: message.conversationId,
      author: author ? { id: author.id, name: author.name } : null,
    });
  }
  return entries;
}
