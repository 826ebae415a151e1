// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ScriptedClient, scriptedCallAudio } from "./provider/testing/scripted-provider";
import type { EndedCall, TelephonyCallState } from "../telephony/types";
import { offered } from "../telephony/testing/offered";
import { LISTEN_ONLY_HOLD_TEXT, LISTEN_ONLY_MUTED_TEXT, WebRtcTelephony } from "./webrtc-telephony";

// The consult legs of warm transfers and the listen-only legs of monitors, on the scripted provider
// (provider/testing/scripted-provider.ts).

const NOW = Date.parse("2024-01-01T00:00:00Z");

async function setup(options: { microphone?: () => Promise<MediaStream> } = {}) {
  const provider = new ScriptedClient();
  const { audio, mic } = scriptedCallAudio(options.microphone);
  const adapter = new WebRtcTelephony({ loadSdk: async () => ({ createClient: () => provider }), audio });
  const calls: TelephonyCallState[] = [];
  adapter.onCallState((call) => calls.push(call));
  adapter.configureCredentials({ loginToken: "tok" });
  await adapter.register();
  const ended = () => calls.filter((call): call is EndedCall => call.status === "ended");
  return { adapter, provider, audio, mic, calls, ended, last: () => calls[calls.length - 1]! };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe("WebRtcTelephony: transfer legs", () => {
  beforeEach(() => vi.useFakeTimers({ now: NOW }));
  afterEach(() => vi.useRealTimers());

  const consultToken = `ct_1.${NOW}.sig`;
  const routed = [{ name: "X-Velmara-Call", value: "rk-1" }];
  const consultHeaders = [...routed, { name: "X-Velmara-Transfer", value: consultToken }];

  it("answers the consult leg itself and ends the routed call as transferred", async () => {
    const { adapter, provider, ended, last } = await setup();
    const routedLeg = provider.inbound("in-1", { headers: routed });
    await adapter.accept();
    expect(last()).toMatchObject({ status: "connected", routedCallKey: "rk-1", telnyxRtcCallId: "in-1" });
    offered(adapter.capabilities.transfer).armTransfer({ transferId: "t-1", mode: "warm", routedCallKey: "rk-1", consultToken });

    const consult = provider.inbound("consult-1", { headers: consultHeaders });
    expect(ended()[0]).toMatchObject({ callId: "in-1", reason: "remote", cause: { code: "transferred", source: "client" } });
    expect(routedLeg.hangups).toBe(1);
    await settle();
    expect(consult.answers).toBe(1);
    expect(last()).toMatchObject({ callId: "consult-1", status: "connected", transferId: "t-1", routedCallKey: "rk-1" });

    // The hand-off: the back-end hangs the consult leg up; that disarms the transfer.
    consult.set("hangup", "NORMAL_CLEARING");
    expect(last()).toMatchObject({ callId: "consult-1", status: "ended", reason: "remote", cause: { code: "transferred" } });
    const next = provider.inbound("in-2", { headers: routed });
    await adapter.accept();
    next.set("hangup", "NORMAL_CLEARING");
    expect(last()).toMatchObject({ callId: "in-2", status: "ended", cause: { code: "normal_clearing", source: "provider" } });
  });

  it("shows the consult leg as dialing, never as an incoming call", async () => {
    const { adapter, provider, calls } = await setup();
    offered(adapter.capabilities.transfer).armTransfer({ transferId: "t-1", mode: "warm", routedCallKey: "rk-1", consultToken });
    provider.inbound("consult-1", { headers: consultHeaders, state: "trying" });
    await settle();
    expect(calls.some((call) => call.status === "ringing")).toBe(false);
  });

  it("treats a consult leg 31 s after its token's time as an ordinary inbound call", async () => {
    const { adapter, provider, last } = await setup();
    offered(adapter.capabilities.transfer).armTransfer({ transferId: "t-1", mode: "warm", routedCallKey: "rk-1", consultToken });
    await vi.advanceTimersByTimeAsync(31_000);
    const leg = provider.inbound("late-1", { headers: consultHeaders });
    await settle();
    expect(leg.answers).toBe(0);
    expect(last()).toMatchObject({ callId: "late-1", status: "ringing" });
    expect(last()).not.toHaveProperty("transferId");
  });

  it("ends an answered call that the far end leaves during a blind transfer as transferred, once", async () => {
    const { adapter, provider, last } = await setup();
    const first = provider.inbound("in-1", { headers: routed });
    await adapter.accept();
    offered(adapter.capabilities.transfer).armTransfer({ transferId: "t-1", mode: "blind", routedCallKey: "rk-1" });
    first.set("hangup", "NORMAL_CLEARING");
    expect(last()).toMatchObject({ status: "ended", reason: "remote", cause: { code: "transferred", source: "client" } });
    const second = provider.inbound("in-2", { headers: routed });
    await adapter.accept();
    second.set("hangup", "NORMAL_CLEARING");
    expect(last()).toMatchObject({ callId: "in-2", cause: { code: "normal_clearing" } });
  });

  it("keeps the provider's cause for a call that never connected, and after disarming", async () => {
    const { adapter, provider, last } = await setup();
    offered(adapter.capabilities.transfer).armTransfer({ transferId: "t-1", mode: "blind", routedCallKey: "rk-1" });
    provider.inbound("in-1", { headers: routed }).set("hangup", "ORIGINATOR_CANCEL");
    expect(last()).toMatchObject({ reason: "remote", cause: { code: "originator_cancel" } });
    const second = provider.inbound("in-2", { headers: routed });
    await adapter.accept();
    offered(adapter.capabilities.transfer).disarmTransfer();
    second.set("hangup", "NORMAL_CLEARING");
    expect(last()).toMatchObject({ cause: { code: "normal_clearing" } });
  });
});

describe("WebRtcTelephony: monitor legs", () => {
  beforeEach(() => vi.useFakeTimers({ now: NOW }));
  afterEach(() => vi.useRealTimers());

  const token = `mon_1.${NOW + 60_000}.sig`;
  const monitorHeaders = [{ name: "X-Velmara-Monitor", value: token }];

  it("answers the monitor leg muted with every track disabled, and refuses to unmute, hold or send digits", async () => {
    const { adapter, provider, mic, calls, last } = await setup();
    expect(offered(adapter.capabilities.monitor).armMonitor({ monitorId: "mon_1", monitorToken: token })).toBeNull();
    const leg = provider.inbound("mon-leg", { headers: monitorHeaders });
    expect(calls.some((call) => call.status === "ringing")).toBe(false);
    await settle();
    expect(leg.answers).toBe(1);
    expect(leg.answeredWith).toBe(mic.stream);
    expect(mic.track.enabled).toBe(false);
    expect(leg.muteCalls).toBeGreaterThanOrEqual(2);
    expect(last()).toMatchObject({ status: "connected", monitorId: "mon_1", muted: true });

    await expect(adapter.setMuted(false)).rejects.toThrow(LISTEN_ONLY_MUTED_TEXT);
    await expect(adapter.setHeld(true)).rejects.toThrow(LISTEN_ONLY_HOLD_TEXT);
    await adapter.sendDtmf("123");
    expect(leg.digits).toEqual([]);
    expect(mic.track.enabled).toBe(false);
  });

  it("lets a token match its first leg only", async () => {
    const { adapter, provider, last } = await setup();
    offered(adapter.capabilities.monitor).setMonitorRequestPending(true);
    provider.inbound("early-leg", { headers: monitorHeaders }).set("hangup", "ORIGINATOR_CANCEL");
    expect(offered(adapter.capabilities.monitor).armMonitor({ monitorId: "mon_1", monitorToken: token })).toBe("early-leg");
    offered(adapter.capabilities.monitor).setMonitorRequestPending(false);
    const again = provider.inbound("second-leg", { headers: monitorHeaders });
    await settle();
    expect(again.answers).toBe(0);
    expect(last()).toMatchObject({ callId: "second-leg", status: "ringing", muted: false });
    expect(last()).not.toHaveProperty("monitorId");
  });

  it("ends a monitor leg it could not answer as failed and hangs it up", async () => {
    const { adapter, provider, last } = await setup({ microphone: async () => Promise.reject(new Error("denied")) });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    offered(adapter.capabilities.monitor).armMonitor({ monitorId: "mon_1", monitorToken: token });
    const leg = provider.inbound("mon-leg", { headers: monitorHeaders });
    await settle();
    expect(last()).toMatchObject({ status: "ended", reason: "failed", cause: { code: "monitor_answer_failed", source: "client" }, monitorId: "mon_1" });
    expect(leg.hangups).toBe(1);
  });

  it("names a leg that came and went while the request was pending, once armed", async () => {
    const { adapter, provider } = await setup();
    offered(adapter.capabilities.monitor).setMonitorRequestPending(true);
    provider.inbound("early-leg", { headers: monitorHeaders }).set("hangup", "ORIGINATOR_CANCEL");
    provider.inbound("other-call").set("hangup", "ORIGINATOR_CANCEL");
    expect(offered(adapter.capabilities.monitor).armMonitor({ monitorId: "mon_1", monitorToken: token })).toBe("early-leg");
    offered(adapter.capabilities.monitor).setMonitorRequestPending(false);
  });

  it("turns a leg that rings before the arming into the monitor leg", async () => {
    const { adapter, provider, last } = await setup();
    offered(adapter.capabilities.monitor).setMonitorRequestPending(true);
    const leg = provider.inbound("early-leg", { headers: monitorHeaders });
    expect(last()).toMatchObject({ status: "ringing", muted: false });
    expect(offered(adapter.capabilities.monitor).armMonitor({ monitorId: "mon_1", monitorToken: token })).toBeNull();
    expect(last()).toMatchObject({ status: "dialing", monitorId: "mon_1", muted: true });
    await settle();
    expect(leg.answers).toBe(1);
    expect(last()).toMatchObject({ status: "connected", monitorId: "mon_1" });
  });

  it("takes a leg of an expired or foreign token as an ordinary call", async () => {
    const { adapter, provider, last } = await setup();
    offered(adapter.capabilities.monitor).armMonitor({ monitorId: "mon_2", monitorToken: token });
    const leg = provider.inbound("mon-leg", { headers: monitorHeaders });
    await settle();
    expect(leg.answers).toBe(0);
    expect(last()).toMatchObject({ status: "ringing", muted: false });
    expect(last()).not.toHaveProperty("monitorId");
  });
});
