import { z } from "zod/mini";

// POST /call-reports: what the phone reports about a call when it rings, connects and ends.
export const callReportBodySchema = z.object({
  provider: z.string().check(z.minLength(1)),
  providerCallId: z.string().check(z.minLength(1)),
  routedCallKey: z.optional(z.string().check(z.minLength(1))),
  telnyxCallControlId: z.optional(z.string().check(z.minLength(1))),
  direction: z.enum(["inbound", "outbound"]),
  callerNumber: z.nullable(z.string()),
  calleeNumber: z.nullable(z.string()),
  startedAt: z.string().check(z.minLength(1)),
  answeredAt: z.nullable(z.string()),
  endedAt: z.nullable(z.string()),
  durationSeconds: z.nullable(z.int().check(z.gte(0))),
  hangupCause: z.nullable(z.string()),
  endDisposition: z.nullable(z.enum(["ended", "rejected", "failed"])),
  firstWordHold: z.optional(z
    .object({ outcome: z.enum(["held", "skipped", "abandoned"]), reason: z.optional(z.string()) })),
  transferId: z.optional(z.string().check(z.minLength(1))),
});
export type CallReportBody = z.infer<typeof callReportBodySchema>;

// The reply names the call session the report created or updated.
export const callReportReplySchema = z.object({ callSessionId: z.string().check(z.minLength(1)) });
export type CallReportReply = z.infer<typeof callReportReplySchema>;
