// Shapes of the provisioning paths the phone uses (the user's seat, its line, its WebRTC login and
// its caller numbers), shared by the front-end and the development back-end.
// Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

export const seatSchema = z.looseObject({
  id: z.string(),
  userId: z.string().nullish(),
  userName: z.string().nullish(),
  lineId: z.string().nullish(),
  sipUsername: z.string().nullish(),
});
export type Seat = z.infer<typeof seatSchema>;

// GET /provisioning/seats
export const seatsReplySchema = z.object({ items: z.array(seatSchema) });

export const lineRegistrationSchema = z.looseObject({
  username: z.string(),
  secretRef: z.string().optional(),
  transport: z.string().optional(),
  domain: z.string().optional(),
  codecs: z.array(z.string()).optional(),
  expiresSec: z.number().int().nonnegative().optional(),
  wsProxyUrl: z.string().optional(),
  registrarHost: z.string().optional(),
  port: z.number().int().min(0).max(65535).optional(),
  srtp: z.boolean().optional(),
});

export const linePresetSchema = z.looseObject({ name: z.string(), version: z.string(), provider: z.string() });

// GET /provisioning/lines/{seatId}/config: the line as the desktop's `configure_line` takes it.
// In native-core mode it is handed over as received, so unknown members pass through.
export const lineConfigSchema = z.looseObject({
  seatId: z.string(),
  providerAccountId: z.string().nullish(),
  registration: lineRegistrationSchema,
  preset: linePresetSchema.nullish(),
});
export type LineConfig = z.infer<typeof lineConfigSchema>;

// POST /provisioning/lines/{seatId}/webrtc-token (body "{}")
export const webRtcTokenSchema = z.object({
  loginToken: z.string(),
  expiresAt: z.string().nullish(),
  callerNumber: z.string().nullish(),
});
export type WebRtcToken = z.infer<typeof webRtcTokenSchema>;

export const seatNumberSchema = z.object({ id: z.string(), e164: z.string(), label: z.string() });
export type SeatNumber = z.infer<typeof seatNumberSchema>;

// GET /provisioning/seats/{seatId}/caller-id: the numbers the seat may call from, and which one
// it uses (null: the line's automatic number).
export const callerIdSchema = z.object({
  seatId: z.string(),
  numbers: z.array(seatNumberSchema),
  outboundNumberId: z.string().nullable(),
  callerNumber: z.string().nullable(),
});
export type CallerId = z.infer<typeof callerIdSchema>;

// PUT /provisioning/seats/{seatId}/outbound-number
export const outboundNumberRequestSchema = z.object({ numberId: z.string().nullable() });
