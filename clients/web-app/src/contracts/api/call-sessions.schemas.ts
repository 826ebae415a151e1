import { z } from "zod";

// A call session as the back-end keeps it (GET /call-sessions, GET /call-sessions/{id}).
export const callSessionSchema = z.object({
  id: z.string().min(1),
  provider: z.string().nullable(),
  providerCallId: z.string().nullable(),
  direction: z.enum(["inbound", "outbound"]),
  callerNumber: z.string().nullable(),
  calleeNumber: z.string().nullable(),
  /** The other party's name when the number matches a contact. */
  remoteName: z.string().nullable(),
  userId: z.string().nullable(),
  startedAt: z.string().min(1),
  answeredAt: z.string().nullable(),
  endedAt: z.string().nullable(),
  durationSeconds: z.number().int().min(0).nullable(),
  hangupCause: z.string().nullable(),
  endDisposition: z.string().nullable(),
});
export type CallSession = z.infer<typeof callSessionSchema>;

export const callSessionListSchema = z.object({
  items: z.array(callSessionSchema),
  nextCursor: z.string().nullable(),
});
export type CallSessionList = z.infer<typeof callSessionListSchema>;
