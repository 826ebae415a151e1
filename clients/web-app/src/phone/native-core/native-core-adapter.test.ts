import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CallInProgressError } from "../telephony/call-in-progress-error";
import { NativeCoreTelephony, RECONCILE_INTERVAL_MS, type DesktopCommands } from "./native-core-adapter";
import type { EndedCall, TelephonyCallState, TelephonyRegistrationState } from "../telephony/types";

// The desktop side as the page sees it: commands answered from a table, events emitted by the test.
function fakeDesktop(replies: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const invoked: Array<[string, Record<string, unknown>]> = [];
  replies = { registration_state: () => ({ contact: null, expires: null, message: null, status: "unregistered" }), ...replies };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const commands: DesktopCommands = {
    invoke: async <T,>(name: string, args: Record<string, unknown> = {}) => {
      invoked.push([name, args]);
      const reply = replies[name];
      return (reply ? await reply(args) : null) as T;
    },
    listen: async <T,>(event: string, callback: (payload: T) => void) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const entry = callback as (payload: unknown) => void;
      set.add(entry);
      return () => set.delete(entry);
    },
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((listener) => listener(payload));
  const coreEvent = (event: unknown) => emit("core-event", { json: JSON.stringify(event, null, 2) });
  return { commands, invoked, emit, coreEvent, listeners, names: () => invoked.map(([name]) => name) };
}

function follow(adapter: NativeCoreTelephony) {
  const calls: TelephonyCallState[] = [];
  const registrations: TelephonyRegistrationState[] = [];
  const stopCalls = adapter.onCallState((call) => calls.push(call));
  const stopRegistrations = adapter.onRegistrationState((state) => registrations.push(state));
  return { calls, registrations, last: () => calls[calls.length - 1]!, stopCalls, stopRegistrations };
}

let warnSpy: { mock: { calls: unknown[][] } };
const warn = () => warnSpy;

describe("native-core adapter", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-01-01T00:00:00Z") });
    warnSpy = vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  it("reports registering, then the reply of register, then what the events say", async () => {
    const desktop = fakeDesktop({
      register: () => ({ contact: null, expires: null, message: null, status: "registering" }),
      registration_state: () => ({ contact: null, expires: null, message: null, status: "unregistered" }),
    });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    await vi.advanceTimersByTimeAsync(0);
    await adapter.register();
    desktop.emit("registration-state", { contact: "sip:alice@x", expires: 300, message: null, status: "registered" });
    expect(seen.registrations.map((state) => state.status)).toEqual([
      "unregistered",
      "unregistered",
      "registering",
      "registering",
      "registered",
    ]);
    expect(seen.registrations.at(-1)).toEqual({ status: "registered", expires: 300 });
  });

  it("does not let a register reply older than an event overwrite it", async () => {
    let answer: (value: unknown) => void = () => {};
    const desktop = fakeDesktop({ register: () => new Promise((resolve) => (answer = resolve)) });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    const registering = adapter.register();
    await vi.advanceTimersByTimeAsync(0);
    desktop.emit("registration-state", { contact: null, expires: 60, message: null, status: "registered" });
    answer({ contact: null, expires: null, message: null, status: "unregistered" });
    await registering;
    expect(seen.registrations.at(-1)).toEqual({ status: "registered", expires: 60 });
  });

  it("reports a refused register as a failed registration with the command's text", async () => {
    const text = "core actor error: SIP config not found. Set VELMARA_SIP_* environment variables";
    const desktop = fakeDesktop({ register: () => Promise.reject(text) });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    await expect(adapter.register()).rejects.toBe(text);
    expect(seen.registrations.at(-1)).toEqual({ status: "failed", message: text });
  });

  it("hands the line over as received and names its preset provider on call records", async () => {
    const desktop = fakeDesktop({ current_state: () => "Idle" });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    const config = { seatId: "s1", registration: { username: "alice", secretRef: "x:Y", transport: "ws" }, preset: { name: "p", version: "1", provider: "kazoo" }, extra: 1 };
    await adapter.configureLine(config);
    expect(desktop.invoked.find(([name]) => name === "configure_line")?.[1]).toEqual({ config });
    desktop.coreEvent({ type: "dialing", payload: { callId: "desktop-out-1", remote: "+15551234567" } });
    expect(seen.last()).toMatchObject({ callId: "desktop-out-1", provider: "kazoo", providerCallId: "desktop-out-1", status: "dialing", direction: "outbound" });
  });

  it("follows a call through its core events", async () => {
    const desktop = fakeDesktop({ current_state: () => "Connected" });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "dialing", payload: { callId: "desktop-out-1", remote: "+15551234567" } });
    desktop.coreEvent({ type: "ringing", payload: { remote: null, displayName: null } });
    vi.setSystemTime(new Date("2024-01-01T00:00:03Z"));
    desktop.coreEvent({ type: "connected" });
    desktop.coreEvent({ type: "held" });
    desktop.coreEvent({ type: "resumed" });
    desktop.coreEvent({ type: "ended", payload: { reason: "remote" } });
    expect(seen.calls.slice(1).map((call) => call.status)).toEqual(["dialing", "ringing", "connected", "held", "connected", "ended"]);
    expect(seen.last()).toMatchObject({ callId: "desktop-out-1", reason: "remote", connectedAt: "2024-01-01T00:00:03.000Z" });
    expect(seen.last()).not.toHaveProperty("provider");
  });

  it.each([
    ["a refusal with its SIP status keeps it as the cause", { reason: "failed", sipStatus: 486 }, { code: "user_busy", source: "sip", sipCode: 486 }],
    ["an end without a status has no cause", { reason: "failed" }, undefined],
    ["a call the core found lost has the connection-lost cause", { reason: "failed", cause: "lost" }, { code: "connection_lost", source: "client" }],
  ])("%s", (_name, payload, cause) => {
    const desktop = fakeDesktop();
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "dialing", payload: { callId: "c", remote: "1" } });
    desktop.coreEvent({ type: "ended", payload });
    expect(seen.last()).toMatchObject({ status: "ended", reason: "failed" });
    expect((seen.last() as { cause?: unknown }).cause).toEqual(cause);
  });

  it("turns the core's refusal of a second call into a call-in-progress error", async () => {
    const desktop = fakeDesktop({ place_call: () => Promise.reject("a call is already in progress") });
    const adapter = new NativeCoreTelephony(desktop.commands);
    await expect(adapter.placeCall("+15551234567")).rejects.toBeInstanceOf(CallInProgressError);
    const other = new NativeCoreTelephony(fakeDesktop({ place_call: () => Promise.reject("actor channel closed: Command") }).commands);
    await expect(other.placeCall("+15551234567")).rejects.toBe("actor channel closed: Command");
  });

  it("makes a ringing event without a dialing event an inbound call whose id holds -in-", () => {
    const desktop = fakeDesktop();
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "ringing", payload: { remote: "sip:bob@10.0.0.2", displayName: "Bob \"B\"\n" } });
    expect(seen.last()).toMatchObject({
      callId: `qt-core-in-${Date.parse("2024-01-01T00:00:00Z")}`,
      direction: "inbound",
      remote: "sip:bob@10.0.0.2",
      displayName: "Bob \"B\"\n",
      status: "ringing",
    });
  });

  it.each([
    ["a rejection in the ended state ends the call with its reason", { command: "Answer", state: "ended", reason: "rejected" }, "rejected"],
    ["a rejection in the ended state without a reason ends it failed", { command: "Answer", state: "ended", reason: null }, "failed"],
    ["a rejection in another state leaves the call", { command: "Hold", state: "dialing", reason: null }, null],
  ])("%s", (_name, payload, reason) => {
    warn();
    const desktop = fakeDesktop();
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "dialing", payload: { callId: "c", remote: "1" } });
    desktop.coreEvent({ type: "commandRejected", payload });
    if (reason) expect(seen.last()).toMatchObject({ status: "ended", reason });
    else expect(seen.last().status).toBe("dialing");
  });

  it("follows the other side's hold and resume, and forgets it when the call ends", () => {
    const desktop = fakeDesktop({ current_state: () => "Connected" });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "remoteHold", payload: { held: true } });
    expect(seen.last()).toEqual({ status: "idle" });
    desktop.coreEvent({ type: "dialing", payload: { callId: "desktop-out-1", remote: "+15551234567" } });
    desktop.coreEvent({ type: "connected" });
    desktop.coreEvent({ type: "remoteHold", payload: { held: true } });
    expect(seen.last()).toMatchObject({ status: "connected", heldByRemote: true });
    desktop.coreEvent({ type: "held" });
    desktop.coreEvent({ type: "resumed" });
    expect(seen.last()).toMatchObject({ status: "connected", heldByRemote: true });
    desktop.coreEvent({ type: "remoteHold", payload: { held: false } });
    expect(seen.last()).toMatchObject({ status: "connected" });
    expect(seen.last()).not.toHaveProperty("heldByRemote");
    desktop.coreEvent({ type: "remoteHold", payload: { held: true } });
    desktop.coreEvent({ type: "ended", payload: { reason: "remote" } });
    expect(seen.last()).toMatchObject({ status: "ended" });
    expect(seen.last()).not.toHaveProperty("heldByRemote");
  });

  it("marks the call whose media opened no audio device, and only that call", () => {
    const desktop = fakeDesktop({ current_state: () => "Connected" });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "audioFallback", payload: { error: "core actor error: no default input audio device" } });
    expect(seen.last()).toEqual({ status: "idle" });
    desktop.coreEvent({ type: "dialing", payload: { callId: "desktop-out-1", remote: "+15551234567" } });
    desktop.coreEvent({ type: "audioFallback", payload: { error: "core actor error: no default input audio device" } });
    desktop.coreEvent({ type: "connected" });
    expect(seen.last()).toMatchObject({ status: "connected", audioUnavailable: true });
    desktop.coreEvent({ type: "ended", payload: { reason: "local" } });
    desktop.coreEvent({ type: "dialing", payload: { callId: "desktop-out-2", remote: "+15551234567" } });
    expect(seen.last()).not.toHaveProperty("audioUnavailable");
  });

  it("shows while no audio comes from the far end, and the key the far end refused", () => {
    const desktop = fakeDesktop({ current_state: () => "Connected" });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "dialing", payload: { callId: "desktop-out-1", remote: "+15551234567" } });
    desktop.coreEvent({ type: "connected" });
    desktop.coreEvent({ type: "remoteAudio", payload: { flowing: false } });
    expect(seen.last()).toMatchObject({ status: "connected", remoteAudioLost: true });
    desktop.coreEvent({ type: "remoteAudio", payload: { flowing: true } });
    expect(seen.last()).not.toHaveProperty("remoteAudioLost");
    desktop.coreEvent({ type: "dtmfFailed", payload: { digit: "5" } });
    expect(seen.last()).toMatchObject({ status: "connected", keyNotSent: "5" });
    void adapter.sendDtmf("6");
    expect(seen.last()).not.toHaveProperty("keyNotSent");
    desktop.coreEvent({ type: "remoteAudio", payload: { flowing: false } });
    desktop.coreEvent({ type: "ended", payload: { reason: "failed", cause: "lost" } });
    expect(seen.last()).toMatchObject({ status: "ended", cause: { code: "connection_lost", source: "client" } });
    expect(seen.last()).not.toHaveProperty("remoteAudioLost");
  });

  it("records a caller refused as busy once, as a missed inbound call, and leaves the current call alone", async () => {
    const desktop = fakeDesktop({ current_state: () => "Connected" });
    const adapter = new NativeCoreTelephony(desktop.commands);
    await adapter.configureLine({ seatId: "s1", registration: { username: "alice", secretRef: "x:Y", transport: "ws" }, preset: { name: "p", version: "1", provider: "kazoo" } });
    const seen = follow(adapter);
    const missed: EndedCall[] = [];
    const stopMissed = adapter.onMissedCall((call) => missed.push(call));
    desktop.coreEvent({ type: "dialing", payload: { callId: "desktop-out-1", remote: "+15551234567" } });
    desktop.coreEvent({ type: "connected" });
    const during = seen.last();
    const event = { type: "missedCall", payload: { callId: "a84b4c76e66710", remote: "2003", displayName: "Carol \"C\" Smith", at: 1704067205123 } };
    desktop.coreEvent(event);
    desktop.coreEvent(event);
    desktop.coreEvent({ type: "missedCall", payload: { callId: "b2", remote: "", displayName: null, at: 1704067206000 } });
    expect(missed).toEqual([
      {
        callId: "a84b4c76e66710",
        direction: "inbound",
        remote: "2003",
        displayName: 'Carol "C" Smith',
        startedAt: "2024-01-01T00:00:05.123Z",
        status: "ended",
        reason: "remote",
        cause: { code: "user_busy", source: "sip", sipCode: 486 },
        endedAt: "2024-01-01T00:00:05.123Z",
        provider: "kazoo",
        providerCallId: "a84b4c76e66710",
      },
      expect.objectContaining({ callId: "b2", remote: "unknown", status: "ended" }),
    ]);
    expect(missed[1]).not.toHaveProperty("displayName");
    expect(seen.last()).toBe(during);
    expect(seen.last()).toMatchObject({ callId: "desktop-out-1", status: "connected" });

    stopMissed();
    desktop.coreEvent({ type: "missedCall", payload: { callId: "c3", remote: "2005", displayName: null, at: 1704067207000 } });
    expect(missed).toHaveLength(2);
  });

  it("logs core events it cannot read and leaves the call alone", () => {
    const spy = warn();
    const desktop = fakeDesktop();
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.emit("core-event", { json: "{not json" });
    desktop.coreEvent({ type: "teleported" });
    expect(spy.mock.calls.map((args) => args[0])).toEqual(["[telephony] failed to parse core-event", "[telephony] unhandled core event"]);
    expect(seen.calls).toHaveLength(1);
  });

  it("sends one send_dtmf per keypad digit, in order, and goes on after a failure", async () => {
    warn();
    const desktop = fakeDesktop({ send_dtmf: ({ digit }) => (digit === "2" ? Promise.reject("busy") : null) });
    const adapter = new NativeCoreTelephony(desktop.commands);
    await adapter.sendDtmf("12 #a");
    expect(desktop.invoked.filter(([name]) => name === "send_dtmf").map(([, args]) => args.digit)).toEqual(["1", "2", "#"]);
  });

  it("ends the call locally even when hangup fails, and follows mute on a connected call", async () => {
    warn();
    const desktop = fakeDesktop({ hangup: () => Promise.reject("actor channel closed: Command") });
    const adapter = new NativeCoreTelephony(desktop.commands);
    const seen = follow(adapter);
    desktop.coreEvent({ type: "dialing", payload: { callId: "c", remote: "1" } });
    desktop.coreEvent({ type: "connected" });
    await adapter.setMuted(true);
    expect(seen.last()).toMatchObject({ status: "connected", muted: true });
    await adapter.setHeld(true);
    expect(desktop.invoked.at(-1)).toEqual(["set_held", { held: true }]);
    await adapter.hangup();
    expect(seen.last()).toMatchObject({ status: "ended", reason: "local" });
  });

  describe("reconciliation with current_state", () => {
    it.each([
      ["Ended { reason: Rejected }", "rejected"],
      ["Idle", "remote"],
    ])("ends a connected call when the core says %s", async (text, reason) => {
      const spy = warn();
      let state = "Connected";
      const desktop = fakeDesktop({ current_state: () => state });
      const adapter = new NativeCoreTelephony(desktop.commands);
      const seen = follow(adapter);
      desktop.coreEvent({ type: "dialing", payload: { callId: "c", remote: "1" } });
      desktop.coreEvent({ type: "connected" });
      await vi.advanceTimersByTimeAsync(RECONCILE_INTERVAL_MS);
      expect(seen.last().status).toBe("connected");
      state = text;
      await vi.advanceTimersByTimeAsync(RECONCILE_INTERVAL_MS);
      expect(seen.last()).toMatchObject({ status: "ended", reason });
      expect(spy).toHaveBeenCalledWith("[telephony] reconciling stuck active call against core snapshot");
    });

    it.each([
      ["a live state, quietly", "Held", []],
      ["a text it does not know, with a warning", "Transferring", ["[telephony] current_state snapshot not recognized while call active; leaving local state unchanged"]],
    ])("leaves the call as it is when the core answers %s", async (_name, text, warnings) => {
      const spy = warn();
      const desktop = fakeDesktop({ current_state: () => text });
      const adapter = new NativeCoreTelephony(desktop.commands);
      const seen = follow(adapter);
      desktop.coreEvent({ type: "dialing", payload: { callId: "c", remote: "1" } });
      desktop.coreEvent({ type: "connected" });
      await vi.advanceTimersByTimeAsync(3 * RECONCILE_INTERVAL_MS);
      expect(seen.last().status).toBe("connected");
      expect(spy.mock.calls.map(([message]) => message)).toEqual(warnings.flatMap((w) => [w, w, w]));
    });

    it("asks only while a call is active and someone listens: every 5 s, and never before a call", async () => {
      const desktop = fakeDesktop({ current_state: () => Promise.reject("core actor error: SIP config not found") });
      const adapter = new NativeCoreTelephony(desktop.commands);
      const count = () => desktop.names().filter((name) => name === "current_state").length;
      const seen = follow(adapter);
      await vi.advanceTimersByTimeAsync(3 * RECONCILE_INTERVAL_MS);
      expect(count()).toBe(0);
      expect(warn().mock.calls).toEqual([]);
      desktop.coreEvent({ type: "dialing", payload: { callId: "c", remote: "1" } });
      await vi.advanceTimersByTimeAsync(2 * RECONCILE_INTERVAL_MS);
      expect(count()).toBe(2);
      seen.stopCalls();
      await vi.advanceTimersByTimeAsync(3 * RECONCILE_INTERVAL_MS);
      expect(count()).toBe(2);
      expect(desktop.listeners.get("core-event")?.size).toBe(0);
    });
  });
});
