import { z } from "zod/mini";

// A call session as the back-end keeps it (GET /call-sessions, GET /call-sessions/{id}).
export const callSessionSchema = z.object({
  id: z.string().check(z.minLength(1)),
  provider: z.nullable(z.string()),
  providerCallId: z.nullable(z.string()),
  direction: z.enum(["inbound", "outbound"]),
  callerNumber: z.nullable(z.string()),
  calleeNumber: z.nullable(z.string()),
  /** The other party's name when the number matches a contact. */
  remoteName: z.nullable(z.string()),
  userId: z.nullable(z.string()),
  startedAt: z.string().check(z.minLength(1)),
  answeredAt: z.nullable(z.string()),
  endedAt: z.nullable(z.string()),
  durationSeconds: z.nullable(z.int().check(z.gte(0))),
  hangupCause: z.nullable(z.string()),
  endDisposition: z.nullable(z.string()),
});
export type CallSession = z.infer<typeof callSessionSchema>;

export const callSessionListSchema = z.object({
  items: z.array(callSessionSchema),
  nextCursor: z.nullable(z.string()),
});
export type CallSessionList = z.infer<typeof callSessionListSchema>;
