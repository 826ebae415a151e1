import { z } from "zod/mini";
import { E2E_BUILD } from "./build-settings";

// What an end-to-end test may change about the page's telephony (which adapter, which provider SDK
// and where it connects), through a page global it installs before the application starts. Only
// builds made for those tests read it.
const overridesSchema = z.object({
  // The adapter, in place of the build's automatic choice.
  mode: z.optional(z.enum(["telnyx-websocket", "qt-core", "stub"])),
  sdk: z.optional(z.enum(["fake", "telnyx"])),
  // The SDK's signalling address, e.g. the development back-end's wire double.
  host: z.optional(z.string()),
  iceServers: z.optional(z.array(z.object({ urls: z.union([z.string(), z.array(z.string())]) }))),
  callReports: z.optional(z.boolean()),
});

export type TelephonyTestOverrides = z.infer<typeof overridesSchema>;

export const TELEPHONY_TEST_GLOBAL = "__VELMARA_TELEPHONY_TEST__";

export function telephonyTestOverrides(win: Window | undefined = globalThis.window): TelephonyTestOverrides | null {
  if (!E2E_BUILD || !win) return null;
  const parsed = overridesSchema.safeParse((win as unknown as Record<string, unknown>)[TELEPHONY_TEST_GLOBAL]);
  return parsed.success ? parsed.data : null;
}
