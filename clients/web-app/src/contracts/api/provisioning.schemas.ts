// Shapes of the provisioning paths the phone uses (the user's seat, its line, its WebRTC login and
// its caller numbers), shared by the front-end and the development back-end.
// Schema files import only zod and other schema files, by relative path.
import { z } from "zod/mini";

export const seatSchema = z.looseObject({
  id: z.string(),
  userId: z.nullish(z.string()),
  userName: z.nullish(z.string()),
  lineId: z.nullish(z.string()),
  sipUsername: z.nullish(z.string()),
});
export type Seat = z.infer<typeof seatSchema>;

// GET /provisioning/seats
export const seatsReplySchema = z.object({ items: z.array(seatSchema) });

export const lineRegistrationSchema = z.looseObject({
  username: z.string(),
  secretRef: z.optional(z.string()),
  transport: z.optional(z.string()),
  domain: z.optional(z.string()),
  codecs: z.optional(z.array(z.string())),
  expiresSec: z.optional(z.int().check(z.nonnegative())),
  wsProxyUrl: z.optional(z.string()),
  registrarHost: z.optional(z.string()),
  port: z.optional(z.int().check(z.gte(0), z.lte(65535))),
  srtp: z.optional(z.boolean()),
});

export const linePresetSchema = z.looseObject({ name: z.string(), version: z.string(), provider: z.string() });

// GET /provisioning/lines/{seatId}/config: the line as the desktop's `configure_line` takes it.
// In native-core mode it is handed over as received, so unknown members pass through.
export const lineConfigSchema = z.looseObject({
  seatId: z.string(),
  providerAccountId: z.nullish(z.string()),
  registration: lineRegistrationSchema,
  preset: z.nullish(linePresetSchema),
});
export type LineConfig = z.infer<typeof lineConfigSchema>;

// POST /provisioning/lines/{seatId}/webrtc-token (body "{}")
export const webRtcTokenSchema = z.object({
  loginToken: z.string(),
  expiresAt: z.nullish(z.string()),
  callerNumber: z.nullish(z.string()),
});
export type WebRtcToken = z.infer<typeof webRtcTokenSchema>;

export const seatNumberSchema = z.object({ id: z.string(), e164: z.string(), label: z.string() });
export type SeatNumber = z.infer<typeof seatNumberSchema>;

// GET /provisioning/seats/{seatId}/caller-id: the numbers the seat may call from, and which one
// it uses (null: the line's automatic number).
export const callerIdSchema = z.object({
  seatId: z.string(),
  numbers: z.array(seatNumberSchema),
  outboundNumberId: z.nullable(z.string()),
  callerNumber: z.nullable(z.string()),
});
export type CallerId = z.infer<typeof callerIdSchema>;

// PUT /provisioning/seats/{seatId}/outbound-number
export const outboundNumberRequestSchema = z.object({ numberId: z.nullable(z.string()) });
