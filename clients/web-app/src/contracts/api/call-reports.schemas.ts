import { z } from "zod";

// POST /call-reports: what the phone reports about a call when it rings, connects and ends.
export const callReportBodySchema = z.object({
  provider: z.string().min(1),
  providerCallId: z.string().min(1),
  routedCallKey: z.string().min(1).optional(),
  telnyxCallControlId: z.string().min(1).optional(),
  direction: z.enum(["inbound", "outbound"]),
  callerNumber: z.string().nullable(),
  calleeNumber: z.string().nullable(),
  startedAt: z.string().min(1),
  answeredAt: z.string().nullable(),
  endedAt: z.string().nullable(),
  durationSeconds: z.number().int().min(0).nullable(),
  hangupCause: z.string().nullable(),
  endDisposition: z.enum(["ended", "rejected", "failed"]).nullable(),
  firstWordHold: z
    .object({ outcome: z.enum(["held", "skipped", "abandoned"]), reason: z.string().optional() })
    .optional(),
  transferId: z.string().min(1).optional(),
});
export type CallReportBody = z.infer<typeof callReportBodySchema>;

// The reply names the call session the report created or updated.
export const callReportReplySchema = z.object({ callSessionId: z.string().min(1) });
export type CallReportReply = z.infer<typeof callReportReplySchema>;
