import type { Capability } from "../types";

// The controls of a capability the test expects the adapter to offer.
export function offered<Control>(capability: Capability<Control>): Control {
  if (!capability.available) throw new Error(`expected the capability, got: ${capability.reason}`);
  return capability;
}
