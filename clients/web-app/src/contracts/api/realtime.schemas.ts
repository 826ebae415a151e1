// Shapes of the real-time service's publications, shared by the front-end and the development
// back-end. Schema files import only zod and other schema files, by relative path.
import { z } from "zod/mini";

/** Every publication: a type and its payload. */
export const publicationSchema = z.object({
  type: z.string().check(z.minLength(1)),
  payload: z.unknown(),
});
export type Publication = z.infer<typeof publicationSchema>;

export const CALL_SESSION_UPDATED = "cdr.call_session.updated";
export const APP_COMMAND = "agent_control.app_command";
export const THREAD_READ = "message.thread_read";
// A texting sender registration changed (company channel): {registrationId, status}.
export const TEXTING_REGISTRATION_UPDATED = "provisioning.messaging.registration.updated";

// Types that only hint the live board to read its snapshot again.
export const LIVE_BOARD_HINTS = [
  "agent.status.changed",
  "agent.wrapup.opened",
  "agent.wrapup.completed",
  "queue.entry.entered",
  "queue.entry.offered",
  "queue.entry.offer_ended",
  "queue.entry.left",
  "cdr.call_leg.received",
] as const;

export const WRAPUP_TYPES = ["agent.wrapup.opened", "agent.wrapup.completed"] as const;

export const callSessionUpdatedPayloadSchema = z.looseObject({
  callSessionId: z.string().check(z.minLength(1)),
});

/** Message publications name the conversation they changed. */
export const messagePayloadSchema = z.looseObject({
  conversationId: z.optional(z.string().check(z.minLength(1))),
});

const navigateCommandSchema = z.object({
  kind: z.literal("navigate"),
  view: z.enum(["phone", "contacts", "contact", "call", "settings"]),
  id: z.optional(z.string().check(z.minLength(1))),
});

// E.164: a "+" and 7 to 15 digits, the first not 0.
const e164 = z.string().check(z.regex(/^\+[1-9][0-9]{6,14}$/));

const prepareCallCommandSchema = z.object({
  kind: z.literal("prepare_call"),
  number: e164,
  contactId: z.optional(z.string().check(z.minLength(1))),
});

/**
 * What an agent client asks the open application to do. The payload may repeat the publication's
 * type; nothing else may be missing.
 */
export const appCommandPayloadSchema = z.object({
  type: z.optional(z.literal(APP_COMMAND)),
  commandId: z.uuid(),
  issuedAt: z.iso.datetime({ offset: true }),
  expiresAt: z.iso.datetime({ offset: true }),
  clientName: z.string().check(z.minLength(1), z.maxLength(120)),
  command: z.discriminatedUnion("kind", [navigateCommandSchema, prepareCallCommandSchema]),
});
export type AppCommand = z.infer<typeof appCommandPayloadSchema>;

// POST /realtime/subscription-token
export const subscriptionTokenRequestSchema = z.object({ channel: z.string().check(z.minLength(1), z.maxLength(200)) });
export const subscriptionTokenReplySchema = z.object({ token: z.string().check(z.minLength(1)) });
