import type { LineConfig } from "@/contracts/api/provisioning.schemas";

// The preset provider the adapters name on their call records: only the two they know.
export function knownPresetProvider(config: LineConfig | null | undefined): "telnyx" | "kazoo" | undefined {
  const provider = config?.preset?.provider;
  return provider === "telnyx" || provider === "kazoo" ? provider : undefined;
}
