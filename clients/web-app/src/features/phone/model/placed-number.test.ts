// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ActiveCall, EndedCall, TelephonyCallState } from "@/phone/telephony/types";
import { DialEntry } from "@/shared/dial-intents/dial-entry";
import { endedCallId, followPlacedNumber } from "./placed-number";

const dialling: ActiveCall = { callId: "out-2", direction: "outbound", remote: "+15550100199", startedAt: "", status: "dialing", muted: false };
const connected: ActiveCall = { ...dialling, status: "connected", connectedAt: "t" };
const ended = (patch: Partial<EndedCall>): EndedCall => {
  const { muted: _muted, ...rest } = dialling;
  return { ...rest, status: "ended", reason: "failed", endedAt: "t", ...patch };
};
const notFound = ended({ cause: { code: "unallocated_number", source: "sip", sipCode: 404 } });
const earlier = ended({ callId: "out-1", cause: { code: "user_busy", source: "sip", sipCode: 486 } });

// The number typed, placed, and the call's records as they come; the entry's number at the end.
function afterCall(calls: TelephonyCallState[], before: TelephonyCallState = { status: "idle" }): string {
  const entry = new DialEntry();
  entry.type("(555) 010-0199");
  entry.placed(endedCallId(before));
  expect(entry.getState().number).toBe("");
  for (const call of calls) followPlacedNumber(entry, call);
  return entry.getState().number;
}

describe("the number a call was placed to", () => {
  it.each<[string, TelephonyCallState[], string]>([
    ["comes back when the call fails before it connects (Number not found)", [dialling, notFound], "(555) 010-0199"],
    ["comes back for a failure without a cause", [dialling, { ...dialling, status: "ringing" }, ended({})], "(555) 010-0199"],
    ["is done with once the call connects", [dialling, connected, ended({ reason: "remote", connectedAt: "t" })], ""],
    ["is done with when the caller hangs up while it rings", [dialling, ended({ reason: "local" })], ""],
    ["is done with when a connected call fails later", [connected, ended({ connectedAt: "t" })], ""],
    ["waits while nothing is on record yet", [{ status: "idle" }], ""],
  ])("%s", (_name, calls, number) => {
    expect(afterCall(calls)).toBe(number);
  });

  it("takes the earlier call's failure, still on record when the number went out, as no answer", () => {
    expect(afterCall([earlier, dialling, notFound], earlier)).toBe("(555) 010-0199");
    expect(afterCall([earlier], earlier)).toBe("");
  });

  it("gives nothing back over a number typed meanwhile, nor after the entry was cleared", () => {
    const entry = new DialEntry();
    entry.type("(555) 010-0199");
    entry.placed(null);
    entry.type("(555) 010-0100");
    followPlacedNumber(entry, notFound);
    expect(entry.getState().number).toBe("(555) 010-0100");

    entry.type("(555) 010-0199");
    entry.placed(null);
    entry.clear();
    followPlacedNumber(entry, notFound);
    expect(entry.getState().number).toBe("");
  });

  it("gives the number back once, as typed, not as a link's staged number", () => {
    const entry = new DialEntry();
    entry.stage("+15550100199");
    entry.placed(null);
    followPlacedNumber(entry, notFound);
    expect(entry.getState()).toEqual({ number: "(555) 010-0199", staged: false, notice: null });
    entry.type("");
    followPlacedNumber(entry, notFound);
    expect(entry.getState().number).toBe("");
  });
});
