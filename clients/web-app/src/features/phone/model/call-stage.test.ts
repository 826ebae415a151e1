import { describe, expect, it } from "vitest";
import type { ActiveCall } from "@/phone/telephony/types";
import { callStageLabel } from "./call-stage";

const call: ActiveCall = {
  callId: "c1",
  direction: "outbound",
  remote: "+15551234567",
  startedAt: "2024-01-01T00:00:00.000Z",
  status: "connected",
  muted: false,
};

describe("callStageLabel", () => {
  it.each([
    ["a connected call", call, "Connected"],
    ["a call the other side holds", { ...call, heldByRemote: true as const }, "On hold by the other side"],
    ["a call we hold", { ...call, status: "held" as const }, "On hold"],
    ["a call both sides hold", { ...call, status: "held" as const, heldByRemote: true as const }, "On hold"],
    ["an outbound call ringing", { ...call, status: "ringing" as const }, "Ringing…"],
  ])("%s", (_name, state, label) => {
    expect(callStageLabel(state)).toBe(label);
  });
});
