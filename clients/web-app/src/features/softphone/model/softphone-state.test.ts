import { describe, expect, it } from "vitest";
import type { TelephonyCallState, TelephonyRegistrationState } from "@/phone/telephony/types";
import { buildSoftphoneState } from "./softphone-state";

const base = { callId: "c1", startedAt: "2024-01-01T00:00:00Z", muted: false } as const;

describe("the softphone state told to the shell", () => {
  it.each<[string, TelephonyCallState, TelephonyRegistrationState, unknown]>([
    ["idle and offline", { status: "idle" }, { status: "unregistered" }, { callActive: false, incoming: null, line: "offline" }],
    ["a failed line", { status: "idle" }, { status: "failed", message: "x" }, { callActive: false, incoming: null, line: "offline" }],
    ["a line connecting", { status: "idle" }, { status: "registering" }, { callActive: false, incoming: null, line: "connecting" }],
    [
      "an inbound call ringing, by name",
      { ...base, direction: "inbound", remote: "+15551234567", displayName: "  Ada Lovelace ", status: "ringing" },
      { status: "registered", expires: 300 },
      { callActive: true, incoming: { callId: "c1", caller: "Ada Lovelace" }, line: "ready" },
    ],
    [
      "an inbound call ringing, by number",
      { ...base, direction: "inbound", remote: "+15551234567", displayName: "  ", status: "ringing" },
      { status: "registered" },
      { callActive: true, incoming: { callId: "c1", caller: "(555) 123-4567" }, line: "ready" },
    ],
    [
      "an inbound call ringing, by a caller-ID name that is a number",
      { ...base, direction: "inbound", remote: "+15550100100", displayName: "+15550100100", status: "ringing" },
      { status: "registered" },
      { callActive: true, incoming: { callId: "c1", caller: "(555) 010-0100" }, line: "ready" },
    ],
    [
      "an outbound call ringing",
      { ...base, direction: "outbound", remote: "+15551234567", status: "ringing" },
      { status: "registered" },
      { callActive: true, incoming: null, line: "ready" },
    ],
    [
      "a held call",
      { ...base, direction: "outbound", remote: "+15551234567", status: "held" },
      { status: "registered" },
      { callActive: true, incoming: null, line: "ready" },
    ],
    [
      "an ended call",
      { ...base, direction: "inbound", remote: "1", status: "ended", reason: "remote", endedAt: "x" } as TelephonyCallState,
      { status: "registered" },
      { callActive: false, incoming: null, line: "ready" },
    ],
  ])("%s", (_name, call, registration, expected) => {
    expect(buildSoftphoneState(call, registration)).toEqual(expected);
  });
});

describe("the caller told to the shell", () => {
  it("is the contact with its organisation, as the incoming-call sheet names it", () => {
    const call: TelephonyCallState = { ...base, direction: "inbound", remote: "+14155550142", displayName: "WIRELESS CALLER", status: "ringing" };
    const contact = { name: "Priya Patel", organizations: [{ organizationId: "o1", name: "Northwind Traders", role: null }] };
    expect(buildSoftphoneState(call, { status: "registered" }, contact).incoming).toEqual({ callId: "c1", caller: "Priya Patel · Northwind Traders" });
  });
});
