import type { FeatureKey } from "@/contracts/api/features.schemas";
import type { Permissions } from "@/contracts/access/permissions";
import type { PlanValues } from "./plan";

// A screen's gate: a feature name (passes by the plan), "perm:" + a permission, or none.
export type Gate = string | undefined;

const PARENT_GATE: Partial<Record<string, string>> = {
  callcenterIvr: "callHandling",
  callcenterIvrSpeech: "callcenterIvr",
};

// Gates that pass only when their value is true; every other one passes unless it is false.
const TRUE_ONLY_GATES = new Set<string>(["callcenter", "backgroundPlayback"]);

export interface GateOptions {
  mustBeOn?: boolean;
}

export function gatePasses(gate: Gate, plan: PlanValues, permissions: Permissions, options: GateOptions = {}): boolean {
  if (!gate) return true;
  if (gate.startsWith("perm:")) return permissions.has(gate.slice("perm:".length));
  const parent = PARENT_GATE[gate];
  if (parent && !gatePasses(parent, plan, permissions)) return false;
  const value = plan[gate as FeatureKey];
  if (options.mustBeOn || TRUE_ONLY_GATES.has(gate)) return value === true;
  return value !== false;
}
