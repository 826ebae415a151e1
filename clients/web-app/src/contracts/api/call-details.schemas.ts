// Shapes of a call's details, the shared voicemail and missed-call boxes, transcripts and playback
// grants, shared by the front-end and the development back-end. Schema files import only zod and
// other schema files, by relative path.
import { z } from "zod";
import { callSessionSchema } from "./call-sessions.schemas";

const person = z.object({ id: z.string(), name: z.string() });

/** Who deals with a missed call or voicemail of a shared box. */
export const followupSchema = z.object({
  state: z.enum(["open", "claimed", "handled"]),
  claimedBy: person.nullable(),
  claimedAt: z.string().nullable(),
  handledBy: person.nullable(),
  handledAt: z.string().nullable(),
});
export type Followup = z.infer<typeof followupSchema>;

export const mailboxSchema = z.object({ id: z.string().min(1), name: z.string(), shared: z.boolean() });
export type Mailbox = z.infer<typeof mailboxSchema>;

export const voicemailInfoSchema = z.object({
  durationSeconds: z.number().min(0),
  /** When the signed-in user first listened; null until then. */
  listenedAt: z.string().nullable(),
});

export const recordingInfoSchema = z.object({ durationSeconds: z.number().min(0) });

// GET /call-sessions/{id}; also each row of the voicemail and missed-call list.
export const callSessionDetailSchema = z.object({
  ...callSessionSchema.shape,
  contactId: z.string().nullable(),
  mailbox: mailboxSchema.nullable(),
  followup: followupSchema.nullable(),
  voicemail: voicemailInfoSchema.nullable(),
  recording: recordingInfoSchema.nullable(),
});
export type CallSessionDetail = z.infer<typeof callSessionDetailSchema>;

export const INBOX_STATES = ["open", "claimed", "handled"] as const;

// GET /call-sessions?view=inbox (state: open | mine | handled; mailboxId; kind: voicemail | missed; limit; cursor)
export const inboxQuerySchema = z.object({
  view: z.literal("inbox"),
  state: z.enum(["open", "mine", "handled"]).default("open"),
  mailboxId: z.string().min(1).optional(),
  kind: z.enum(["voicemail", "missed"]).optional(),
  limit: z.coerce.number().int().min(1).max(100).default(25),
  cursor: z.string().min(1).optional(),
});
export type InboxQuery = z.input<typeof inboxQuerySchema>;

export const inboxListSchema = z.object({
  items: z.array(callSessionDetailSchema),
  nextCursor: z.string().nullable(),
});
export type InboxList = z.infer<typeof inboxListSchema>;

// GET /call-sessions/filter-options?kind=mailbox
export const filterOptionsSchema = z.object({
  kind: z.string(),
  options: z.array(z.object({ value: z.string(), label: z.string() })),
});

// GET /call-sessions/{id}/transcript; 404 when the call has none.
export const transcriptSchema = z.object({
  callSessionId: z.string(),
  language: z.string(),
  segments: z.array(
    z.object({
      speaker: z.enum(["agent", "caller"]),
      name: z.string().nullable(),
      startMs: z.number().int().min(0),
      endMs: z.number().int().min(0),
      text: z.string(),
    }),
  ),
});
export type Transcript = z.infer<typeof transcriptSchema>;

export const PLAYBACK_KINDS = ["voicemail", "recording"] as const;
export type PlaybackKind = (typeof PLAYBACK_KINDS)[number];

// POST /call-sessions/{id}/playback-grant: a short-lived address of the audio that needs no token.
export const playbackGrantRequestSchema = z.object({ kind: z.enum(PLAYBACK_KINDS) });
export const playbackGrantSchema = z.object({
  url: z.string().min(1),
  expiresAt: z.string(),
});
export type PlaybackGrant = z.infer<typeof playbackGrantSchema>;

// POST /call-sessions/{id}/voicemail/listened
export const listenedReplySchema = z.object({ listenedAt: z.string() });

// POST /call-sessions/{id}/followup/claim and /followup/handled answer the follow-up as it is now.
export const followupReplySchema = z.object({ followup: followupSchema });
