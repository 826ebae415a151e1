import { z } from "zod";
import { E2E_BUILD } from "../build-settings";

// What an end-to-end test may change about the provider, through a page global it installs before
// the application starts. Only builds made for those tests read it.
const overridesSchema = z.object({
  sdk: z.enum(["fake", "telnyx"]).optional(),
  // The SDK's signalling address, e.g. the development back-end's wire double.
  host: z.string().optional(),
  iceServers: z.array(z.object({ urls: z.union([z.string(), z.array(z.string())]) })).optional(),
  callReports: z.boolean().optional(),
});

export type ProviderOverrides = z.infer<typeof overridesSchema>;

export const PROVIDER_OVERRIDES_GLOBAL = "__VELMARA_PROVIDER_TEST__";

export function providerOverrides(win: Window | undefined = globalThis.window): ProviderOverrides | null {
  if (!E2E_BUILD || !win) return null;
  const parsed = overridesSchema.safeParse((win as unknown as Record<string, unknown>)[PROVIDER_OVERRIDES_GLOBAL]);
  return parsed.success ? parsed.data : null;
}
