import { FEATURE_KEYS, type FeatureKey } from "@/contracts/api/features.schemas";

// The plan: what the workspace's features allow, derived from GET /features with every dependency
// rule. A value may be absent (messaging and preview are taken as they come).
export type PlanValues = Partial<Record<FeatureKey, boolean>>;

export interface Plan {
  values: PlanValues;
  ready: boolean;
}

export type FeaturesStatus =
  | { kind: "no-session" }
  | { kind: "loading" }
  | { kind: "failed" }
  | { kind: "loaded"; features: Record<string, unknown> };

const TRUE_ONLY: readonly FeatureKey[] = ["callHandling", "callTransfer", "callcenter", "backgroundPlayback", "eventSubscriptions", "firstWordHold"];

// Each dependent switch is on only when it is explicitly true and its parent is on.
const DEPENDS_ON: ReadonlyArray<readonly [FeatureKey, FeatureKey]> = [
  ["callTransferExternal", "callTransfer"],
  ["callcenterWrapupEnforced", "callcenter"],
  ["callcenterIvr", "callcenter"],
  ["callcenterVoiceAgentStep", "callcenter"],
  ["callcenterLiveTranscription", "callcenter"],
  ["callcenterMonitoring", "callcenter"],
  ["callcenterTextQueue", "callcenter"],
  ["inbox", "callcenter"],
  // After callcenterIvr, which it needs.
  ["callcenterIvrSpeech", "callcenterIvr"],
];

function allFalse(): PlanValues {
  return Object.fromEntries(FEATURE_KEYS.map((key) => [key, false])) as PlanValues;
}

export function derivePlan(status: FeaturesStatus): Plan {
  switch (status.kind) {
    case "no-session":
      return { values: {}, ready: true };
    case "loading":
      return { values: allFalse(), ready: false };
    case "failed":
      return { values: allFalse(), ready: true };
    case "loaded":
      break;
  }
  const raw = status.features;
  const values: PlanValues = {};
  for (const key of ["messaging", "preview"] as const) {
    const value = raw[key];
    if (typeof value === "boolean") values[key] = value;
  }
  for (const key of TRUE_ONLY) values[key] = raw[key] === true;
  for (const [key, parent] of DEPENDS_ON) values[key] = raw[key] === true && values[parent] === true;
  return { values, ready: true };
}
