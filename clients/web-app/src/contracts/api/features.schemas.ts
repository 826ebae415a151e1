// GET /features: the account's feature switches. Shared with the development back-end.
import { z } from "zod/mini";

export const FEATURE_KEYS = [
  "messaging",
  "preview",
  "callHandling",
  "callTransfer",
  "callTransferExternal",
  "callcenter",
  "callcenterWrapupEnforced",
  "callcenterIvr",
  "callcenterIvrSpeech",
  "callcenterVoiceAgentStep",
  "callcenterLiveTranscription",
  "callcenterMonitoring",
  "callcenterTextQueue",
  "inbox",
  "backgroundPlayback",
  "eventSubscriptions",
  "firstWordHold",
] as const;
export type FeatureKey = (typeof FEATURE_KEYS)[number];

// Values that are not booleans are read as absent; unknown keys are kept and ignored.
export const featuresReplySchema = z.object({
  features: z.record(z.string(), z.unknown()),
});
export type FeaturesReply = z.infer<typeof featuresReplySchema>;
