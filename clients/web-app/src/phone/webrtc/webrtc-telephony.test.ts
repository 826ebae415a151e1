// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CallAudioDevices } from "../call-audio/call-audio-devices";
import { MicrophoneError } from "../call-audio/microphone-error";
import type { ProviderSdk } from "./provider/provider-port";
import { ScriptedClient, scriptedCallAudio } from "./provider/testing/scripted-provider";
import type { TelephonyCallState, TelephonyRegistrationState } from "../telephony/types";
import { MISSING_CREDENTIALS_TEXT, WebRtcTelephony } from "./webrtc-telephony";

// The adapter on the scripted provider (provider/testing/scripted-provider.ts).

function setup(options: { microphone?: () => Promise<MediaStream> } = {}) {
  const clients: ScriptedClient[] = [];
  const sdk: ProviderSdk = {
    createClient(clientOptions) {
      const client = new ScriptedClient(clientOptions);
      clients.push(client);
      return client;
    },
  };
  const { audio } = scriptedCallAudio(options.microphone);
  const adapter = new WebRtcTelephony({ loadSdk: async () => sdk, audio });
  const calls: TelephonyCallState[] = [];
  const registrations: TelephonyRegistrationState[] = [];
  adapter.onCallState((call) => calls.push(call));
  adapter.onRegistrationState((state) => registrations.push(state));
  return {
    adapter,
    audio,
    calls,
    registrations,
    client: () => clients[clients.length - 1]!,
    clients,
    last: () => calls[calls.length - 1]!,
  };
}

async function registered(options: Parameters<typeof setup>[0] = {}) {
  const parts = setup(options);
  parts.adapter.configureCredentials({ loginToken: " tok ", expiresAt: "2024-01-01T00:10:00Z", callerNumber: "+15550001111" });
  await parts.adapter.register();
  return parts;
}

describe("WebRtcTelephony: registration", () => {
  beforeEach(() => vi.useFakeTimers({ now: new Date("2024-01-01T00:00:00Z") }));
  afterEach(() => vi.useRealTimers());

  it("fails without credentials, naming what is missing", async () => {
    const { adapter, registrations, clients } = setup();
    await adapter.register();
    expect(registrations.at(-1)).toEqual({ status: "failed", message: MISSING_CREDENTIALS_TEXT });
    expect(clients).toHaveLength(0);
  });

  it("logs in with the token and reports the seconds left on it", async () => {
    const { registrations, client } = await registered();
    expect(client().options).toEqual({ loginToken: "tok" });
    expect(registrations.map((state) => state.status)).toEqual(["unregistered", "registering", "registered"]);
    expect(registrations.at(-1)).toEqual({ status: "registered", expires: 600 });
  });

  it("logs in with the line's user name and a password when there is no token", async () => {
    const parts = setup();
    const adapter = new WebRtcTelephony({
      loadSdk: async () => ({ createClient: (options) => (parts.clients.push(new ScriptedClient(options)), parts.clients.at(-1)!) }),
      audio: parts.audio,
      initialCredentials: { password: "pw" },
    });
    await adapter.configureLine({ seatId: "s", registration: { username: "alice" } });
    await adapter.register();
    expect(parts.client().options).toEqual({ login: "alice", password: "pw" });
  });

  it("reports a connect failure as failed, drops the client and forgets the token", async () => {
    const created: ScriptedClient[] = [];
    const adapter = new WebRtcTelephony({
      loadSdk: async () => ({
        createClient: (options) => {
          const client = new ScriptedClient(options);
          client.connectError = new Error("Unable to connect to server");
          created.push(client);
          return client;
        },
      }),
      audio: { attachSink: vi.fn(), endCall: vi.fn() } as unknown as CallAudioDevices,
    });
    const seen: TelephonyRegistrationState[] = [];
    adapter.onRegistrationState((state) => seen.push(state));
    adapter.configureCredentials({ loginToken: "tok" });
    await adapter.register();
    expect(seen.at(-1)).toEqual({ status: "failed", message: "Unable to connect to server" });
    await adapter.register();
    expect(seen.at(-1)).toEqual({ status: "failed", message: MISSING_CREDENTIALS_TEXT });
    expect(created).toHaveLength(1);
  });

  it("reports errors without a call and socket errors as a failed line", async () => {
    const { client, registrations } = await registered();
    client().emit("telnyx.error", { error: { code: 46001, message: "Authentication failed" } });
    expect(registrations.at(-1)).toEqual({ status: "failed", message: "Authentication failed" });
    client().emit("telnyx.socket.error", { message: "Connection to server lost" });
    expect(registrations.at(-1)).toEqual({ status: "failed", message: "socket: Connection to server lost" });
  });

  it("ignores events of a client it has let go, and reports unregistered once disconnected", async () => {
    const { adapter, client, registrations } = await registered();
    const old = client();
    await adapter.unregister();
    expect(old.disconnected).toBe(true);
    expect(registrations.at(-1)).toEqual({ status: "unregistered" });
    old.emit("telnyx.ready", {});
    expect(registrations.at(-1)).toEqual({ status: "unregistered" });
  });
});

describe("WebRtcTelephony: calls", () => {
  beforeEach(() => vi.useFakeTimers({ now: new Date("2024-01-01T00:00:00Z") }));
  afterEach(() => vi.useRealTimers());

  it("places a call with the microphone and the caller number, and follows it to connected", async () => {
    const { adapter, client, last } = await registered();
    await adapter.placeCall(" +15551234567 ");
    const call = client().calls[0]!;
    expect(call.options).toMatchObject({ destinationNumber: "+15551234567", callerNumber: "+15550001111" });
    expect(last()).toMatchObject({ status: "dialing", direction: "outbound", provider: "telnyx", providerCallId: "session-out-1" });
    call.set("ringing");
    call.set("active");
    expect(last()).toMatchObject({ status: "connected", connectedAt: "2024-01-01T00:00:00.000Z" });
    await adapter.sendDtmf("1 2#x");
    expect(call.digits).toEqual(["1", "2", "#"]);
  });

  it("refuses a second call while one is in progress", async () => {
    const { adapter } = await registered();
    await adapter.placeCall("+15551234567");
    await expect(adapter.placeCall("+15557654321")).rejects.toThrow("A call is already in progress.");
  });

  it("lets a microphone failure reach the dialler and starts no call", async () => {
    const { adapter, client, calls } = await registered({
      microphone: async () => Promise.reject(new MicrophoneError("denied", "linux")),
    });
    await expect(adapter.placeCall("+15551234567")).rejects.toBeInstanceOf(MicrophoneError);
    expect(client().calls).toHaveLength(0);
    expect(calls.at(-1)).toEqual({ status: "idle" });
  });

  it("ends a call still dialing after 30 s with the carrier no-response cause, and hangs the SDK call up", async () => {
    const { adapter, client, last } = await registered();
    await adapter.placeCall("+15551234567");
    await vi.advanceTimersByTimeAsync(29_999);
    expect(last().status).toBe("dialing");
    await vi.advanceTimersByTimeAsync(1);
    expect(last()).toMatchObject({ status: "ended", reason: "failed", cause: { code: "client_dial_timeout", source: "client" } });
    expect(client().calls[0]!.hangups).toBe(1);
  });

  it("clears the dial watchdog when the far end rings", async () => {
    const { adapter, client, last } = await registered();
    await adapter.placeCall("+15551234567");
    client().calls[0]!.set("early");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(last().status).toBe("ringing");
  });

  it.each([
    ["originator_cancel", { cause: "ORIGINATOR_CANCEL" }, { reason: "remote", cause: { code: "originator_cancel", source: "provider" } }],
    ["user_busy with its SIP code", { cause: "USER_BUSY", sipCode: 486, sipReason: "Busy Here" }, { reason: "failed", cause: { code: "user_busy", source: "provider", sipCode: 486, sipReason: "Busy Here" } }],
    ["only a SIP code", { sipCode: 503 }, { reason: "failed", cause: { code: "provider_failure", source: "provider", sipCode: 503 } }],
    ["no cause at all", {}, { reason: "remote" }],
  ])("ends a call the far end hung up before answer with %s", async (_name, cause, expected) => {
    const { adapter, client, last } = await registered();
    await adapter.placeCall("+15551234567");
    client().calls[0]!.set("ringing");
    client().calls[0]!.set("hangup", cause);
    expect(last()).toMatchObject({ status: "ended", ...expected });
    if (!("cause" in expected)) expect(last()).not.toHaveProperty("cause");
  });

  it("ends a call the user hangs up with reason local, whatever cause the SDK gives itself", async () => {
    const { adapter, client, last, calls } = await registered();
    await adapter.placeCall("+15551234567");
    client().calls[0]!.set("ringing");
    await adapter.hangup();
    expect(last()).toMatchObject({ status: "ended", reason: "local" });
    expect(last()).not.toHaveProperty("cause");
    expect(calls.filter((call) => call.status === "ended")).toHaveLength(1);
  });

  it("keeps a call up when a hold is refused, and says so", async () => {
    const { adapter, client, last } = await registered();
    await adapter.placeCall("+15551234567");
    const call = client().calls[0]!;
    call.set("active");
    call.holdResult = false;
    await expect(adapter.setHeld(true)).rejects.toThrow("Hold failed.");
    expect(last().status).toBe("connected");
    call.holdResult = true;
    await adapter.setHeld(true);
    expect(last()).toMatchObject({ status: "held", heldAt: "2024-01-01T00:00:00.000Z" });
    await adapter.setHeld(false);
    expect(last().status).toBe("connected");
  });

  it("ends the call on a call-scoped SDK error, but not on a hold failure or another call's error", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const { adapter, client, last } = await registered();
    await adapter.placeCall("+15551234567");
    const call = client().calls[0]!;
    call.set("active");
    client().emit("telnyx.error", { callId: call.id, error: { code: 44001, name: "HOLD_FAILED" } });
    client().emit("telnyx.error", { callId: call.id, error: { name: "HOLD_FAILED" } });
    client().emit("telnyx.error", { callId: "someone-else", error: { code: 40001 } });
    expect(last().status).toBe("connected");
    expect(info).toHaveBeenCalledWith("Ignoring call-scoped Telnyx error for unknown call", "someone-else");
    client().emit("telnyx.error", { callId: call.id, error: { code: 40004, message: "Failed to apply remote call settings" } });
    expect(last()).toMatchObject({ status: "ended", reason: "failed", cause: { code: "40004", source: "sdk" } });
    expect(call.hangups).toBe(1);
  });

  it("takes an inbound call with the routed call key from its header, and answers it", async () => {
    const { adapter, client, last, audio } = await registered();
    client().inbound("in-1", {
      from: "+15557654321",
      headers: [
        { name: "X-Velmara-Call", value: " rk-42 " },
        { name: "X-Velmara-Queue", value: "sales" },
      ],
    });
    expect(last()).toMatchObject({
      callId: "in-1",
      direction: "inbound",
      remote: "+15557654321",
      status: "ringing",
      routedCallKey: "rk-42",
      providerCallId: "rk-42",
      queueLeg: true,
      telnyxCallControlId: "ctrl-in-1",
      muted: false,
    });
    await adapter.accept();
    expect(audio.acquireMicrophone).toHaveBeenCalledTimes(1);
    expect(last()).toMatchObject({ status: "connected" });
  });

  it("never shows a second inbound call during a call, and hangs it up", async () => {
    const { adapter, client, calls } = await registered();
    await adapter.placeCall("+15551234567");
    client().calls[0]!.set("active");
    const before = calls.length;
    const second = client().inbound("in-2", { from: "+15559990000" });
    expect(second.hangups).toBe(1);
    expect(calls.slice(before)).toEqual([]);
    // Its later updates are dropped too.
    second.set("ringing");
    expect(calls.slice(before)).toEqual([]);
  });
});
