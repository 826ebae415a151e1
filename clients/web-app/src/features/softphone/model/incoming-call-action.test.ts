import { describe, expect, it } from "vitest";
import type { TelephonyCallState } from "@/phone/telephony/types";
import { incomingCallActionEffect } from "./incoming-call-action";

const ringing: TelephonyCallState = {
  callId: "in-7",
  direction: "inbound",
  remote: "+15551234567",
  startedAt: "2024-01-01T00:00:00Z",
  status: "ringing",
  muted: false,
};

describe("Accept and Decline from the shell's notification", () => {
  it.each<[string, unknown, TelephonyCallState, string | null]>([
    ["accept for the ringing call", { action: "accept", callId: "in-7" }, ringing, "accept"],
    ["decline for the ringing call", { action: "decline", callId: "in-7" }, ringing, "decline"],
    ["accept for another call", { action: "accept", callId: "in-8" }, ringing, null],
    ["another action", { action: "snooze", callId: "in-7" }, ringing, null],
    ["accept once the call is connected", { action: "accept", callId: "in-7" }, { ...ringing, status: "connected" }, null],
    ["accept for an outbound call ringing", { action: "accept", callId: "in-7" }, { ...ringing, direction: "outbound" }, null],
    ["accept with no call", { action: "accept", callId: "in-7" }, { status: "idle" }, null],
    ["a malformed payload", { action: "accept" }, ringing, null],
    ["no payload", null, ringing, null],
  ])("%s", (_name, payload, call, expected) => {
    expect(incomingCallActionEffect(payload, call)).toBe(expected);
  });
});
