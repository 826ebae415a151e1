import { z } from "zod";

// The line configuration of GET /provisioning/lines/{seatId}/config. In native-core mode it is
// handed to `configure_line` as received, so unknown members pass through untouched.
export const lineRegistrationSchema = z
  .object({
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
  })
  .loose();

export const linePresetSchema = z
  .object({ name: z.string(), version: z.string(), provider: z.string() })
  .loose();

export const lineConfigSchema = z
  .object({
    seatId: z.string(),
    providerAccountId: z.string().nullish(),
    registration: lineRegistrationSchema,
    preset: linePresetSchema.nullish(),
  })
  .loose();

export type LineConfig = z.infer<typeof lineConfigSchema>;

// The preset provider the adapters name on their call records: only the two they know.
export function knownPresetProvider(config: LineConfig | null | undefined): "telnyx" | "kazoo" | undefined {
  const provider = config?.preset?.provider;
  return provider === "telnyx" || provider === "kazoo" ? provider : undefined;
}
