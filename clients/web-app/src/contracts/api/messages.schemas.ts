// Shapes of the messaging paths, shared by the front-end and the development back-end. Schema
// files import only zod and other schema files, by relative path.
import { z } from "zod";

const e164 = z.string().regex(/^\+[1-9][0-9]{6,14}$/, "not an E.164 number");

export const MESSAGE_MAX_LENGTH = 1600;

/** A line the user may text from: one of their own numbers, or a line the team shares. */
export const senderSchema = z.object({
  id: z.string().min(1),
  e164,
  label: z.string(),
  shared: z.boolean(),
});
export type Sender = z.infer<typeof senderSchema>;

// GET /conversations/senders
export const senderListSchema = z.object({ senders: z.array(senderSchema) });

export const messageStatusSchema = z.enum(["queued", "sent", "delivered", "failed", "received"]);

export const messageSchema = z.object({
  id: z.string().min(1),
  conversationId: z.string().min(1),
  direction: z.enum(["inbound", "outbound"]),
  /** Null once the body was removed. */
  body: z.string().nullable(),
  bodyRemovedAt: z.string().nullable(),
  status: messageStatusSchema,
  /** Who sent an outbound message. */
  author: z.object({ id: z.string(), name: z.string() }).nullable(),
  createdAt: z.string(),
});
export type Message = z.infer<typeof messageSchema>;

export const conversationSchema = z.object({
  id: z.string().min(1),
  senderId: z.string().min(1),
  senderNumber: e164,
  counterpartNumber: e164,
  /** The contact that has the number, when one does. */
  contact: z.object({ id: z.string(), name: z.string() }).nullable(),
  lastMessage: messageSchema.nullable(),
  unreadCount: z.number().int().min(0),
  optedOut: z.boolean(),
  updatedAt: z.string(),
});
export type Conversation = z.infer<typeof conversationSchema>;

// GET /conversations (senderId, limit, cursor): newest first.
export const conversationListSchema = z.object({
  items: z.array(conversationSchema),
  nextCursor: z.string().nullable(),
});
export type ConversationList = z.infer<typeof conversationListSchema>;

// GET /conversations/{id} (limit, before): the newest messages, oldest first; `olderCursor` reads further back.
export const threadSchema = z.object({
  conversation: conversationSchema,
  messages: z.array(messageSchema),
  olderCursor: z.string().nullable(),
});
export type Thread = z.infer<typeof threadSchema>;

// POST /conversations/messages (header idempotency-key: a retry with the same key sends nothing twice)
export const sendMessageSchema = z.object({
  senderId: z.string().min(1),
  to: e164,
  body: z.string().trim().min(1).max(MESSAGE_MAX_LENGTH),
});
export type SendMessage = z.infer<typeof sendMessageSchema>;

export const sendMessageReplySchema = z.object({ conversationId: z.string().min(1), message: messageSchema });

// POST /conversations/{id}/read
export const readReplySchema = z.object({ conversationId: z.string().min(1), unreadCount: z.literal(0) });

// DELETE /conversations/{id}/messages/{id}/body answers the message without its body.
export const bodyRemovedReplySchema = z.object({ message: messageSchema });

// GET and PUT /messaging/settings: the user's own texting settings.
export const messagingSettingsSchema = z.object({
  /** The line a new conversation is sent from; null: the first line offered. */
  defaultSenderId: z.string().min(1).nullable(),
  /** Added under each message sent, when set. */
  signature: z.string().max(120).nullable(),
  /** Enter sends; Shift+Enter starts a new line. Off: Ctrl+Enter sends. */
  enterToSend: z.boolean(),
});
export type MessagingSettings = z.infer<typeof messagingSettingsSchema>;

// The publications of the messaging area (company channel): { type, payload: { conversationId } }.
export const MESSAGE_CREATED = "message.created";
export const MESSAGE_RECEIVED = "message.received";
export const MESSAGE_BODY_REMOVED = "message.body_removed";
export const MESSAGE_THREAD_READ = "message.thread_read";
