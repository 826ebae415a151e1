// Transfers of a routed call: the targets a user may hand a caller to, the request that starts a
// transfer, and the back-end's view of it. Shared with the development back-end (relative imports only).
import { z } from "zod/mini";

export const TRANSFER_MODES = ["blind", "warm"] as const;
export const transferModeSchema = z.enum(TRANSFER_MODES);

// The back-end's statuses of a transfer (the controller adds idle, starting and timed_out).
export const TRANSFER_STATUSES = [
  "requested",
  "started",
  "consulting",
  "target_answered",
  "completed",
  "returned",
  "no_answer",
  "caller_gone",
  "failed",
] as const;
export const transferStatusSchema = z.enum(TRANSFER_STATUSES);

// What the user picked, as the request names it.
export const transferTargetRefSchema = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("user"), userId: z.string().check(z.minLength(1)) }),
  z.object({ kind: z.literal("ring_group"), numberId: z.string().check(z.minLength(1)) }),
  z.object({ kind: z.literal("queue"), queueId: z.string().check(z.minLength(1)) }),
  // An outside number: +1 and ten digits.
  z.object({ kind: z.literal("external"), e164: z.string().check(z.regex(/^\+1[0-9]{10}$/)) }),
]);
export type TransferTargetRef = z.infer<typeof transferTargetRefSchema>;

// GET /calls/transfer-targets → {targets}
export const transferTargetSchema = z.discriminatedUnion("kind", [
  z.object({
    kind: z.literal("user"),
    userId: z.string().check(z.minLength(1)),
    name: z.string(),
    available: z.boolean(),
    seatNames: z.array(z.string()),
  }),
  z.object({ kind: z.literal("ring_group"), numberId: z.string().check(z.minLength(1)), name: z.string(), e164: z.string() }),
  z.object({ kind: z.literal("queue"), queueId: z.string().check(z.minLength(1)), name: z.string() }),
]);
export type TransferTarget = z.infer<typeof transferTargetSchema>;
export const transferTargetsReplySchema = z.object({ targets: z.array(transferTargetSchema) });

// The back-end's view of one transfer.
export const transferViewSchema = z.object({
  transferId: z.string().check(z.minLength(1)),
  status: transferStatusSchema,
  mode: transferModeSchema,
  target: z.intersection(transferTargetRefSchema, z.object({ name: z.optional(z.nullable(z.string())) })),
  failure: z.nullable(z.string()),
});
export type TransferView = z.infer<typeof transferViewSchema>;

// POST /calls/transfers
export const startTransferBodySchema = z.object({
  transferId: z.uuid(),
  routedCallKey: z.string().check(z.minLength(1)),
  mode: transferModeSchema,
  target: transferTargetRefSchema,
  // The user's own leg: the call's call-control id and its WebRTC call id.
  agentLegId: z.string().check(z.minLength(1)),
  agentRtcCallId: z.string().check(z.minLength(1)),
});
export type StartTransferBody = z.infer<typeof startTransferBodySchema>;
export const startTransferReplySchema = z.object({
  transfer: transferViewSchema,
  // Only for a warm transfer: what the consult leg the back-end rings back will carry.
  consultToken: z.optional(z.string().check(z.minLength(1))),
});

// POST /calls/transfers/{transferId}/complete and …/return
export const TRANSFER_ACTIONS = ["complete", "return"] as const;
export type TransferAction = (typeof TRANSFER_ACTIONS)[number];
export const resolveTransferBodySchema = z.object({ routedCallKey: z.string().check(z.minLength(1)) });

// The reply of resolving and of GET /calls/transfers/{transferId}?routedCallKey=
export const transferReplySchema = z.object({ transfer: transferViewSchema });
