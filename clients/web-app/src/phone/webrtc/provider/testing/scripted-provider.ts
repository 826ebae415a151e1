import { vi } from "vitest";
import type { CallAudioDevices } from "../../../call-audio/call-audio-devices";
import type { ProviderCall, ProviderClient, ProviderClientOptions, ProviderCustomHeader, ProviderEvent } from "../provider-port";

// A provider client for the adapter's tests that behaves like the SDK where it matters there:
// notifications are synchronous, and a call's own hangup reports the hang-up at once with the cause
// it picks. The test plays the far end through set() and inbound(), and reads what the adapter asked
// of each call from its counters.

export const SCRIPTED_CALLER = "+15557654321";

type CallCause = Partial<Pick<ScriptedCall, "cause" | "sipCode" | "sipReason">>;

export class ScriptedCall implements ProviderCall {
  state = "new";
  cause: string | null = null;
  sipCode: number | null = null;
  sipReason: string | null = null;
  readonly telnyxIDs: ProviderCall["telnyxIDs"];
  readonly peerConnection = null;
  readonly digits: string[] = [];
  hangups = 0;
  answers = 0;
  muteCalls = 0;
  answeredWith: MediaStream | null = null;
  // False: the next holds are refused as the SDK refuses one.
  holdResult = true;

  constructor(
    private readonly client: ScriptedClient,
    readonly id: string,
    readonly direction: string,
    readonly options: ProviderCall["options"],
  ) {
    this.telnyxIDs = { telnyxSessionId: `session-${id}`, telnyxCallControlId: `ctrl-${id}`, telnyxLegId: `leg-${id}` };
  }

  // The far end moves the call to `state`, with a hang-up cause given alone or with its SIP status.
  set(state: string, cause: string | CallCause = {}): void {
    Object.assign(this, typeof cause === "string" ? { cause } : cause);
    this.state = state;
    this.client.emit("telnyx.notification", { type: "callUpdate", call: this });
  }

  async answer({ localStream }: { localStream: MediaStream }): Promise<void> {
    this.answers += 1;
    this.answeredWith = localStream;
    this.options.localStream = localStream;
    this.set("active");
  }

  async hangup(): Promise<void> {
    this.hangups += 1;
    if (this.state === "hangup" || this.state === "destroy") return;
    this.set("hangup", { cause: this.state === "active" ? "NORMAL_CLEARING" : "USER_BUSY" });
    this.set("destroy");
  }

  async hold(): Promise<boolean> {
    if (!this.holdResult) {
      this.client.emit("telnyx.error", { callId: this.id, error: { code: 44001, name: "HOLD_FAILED", message: "Failed to hold the call" } });
      return false;
    }
    this.set("held");
    return true;
  }

  async unhold(): Promise<boolean> {
    this.set("active");
    return true;
  }

  muteAudio(): void {
    this.muteCalls += 1;
  }
  unmuteAudio(): void {}
  dtmf(digit: string): void {
    this.digits.push(digit);
  }
}

export class ScriptedClient implements ProviderClient {
  readonly handlers = new Map<ProviderEvent, Set<(payload: unknown) => void>>();
  readonly calls: ScriptedCall[] = [];
  connectError: Error | null = null;
  disconnected = false;

  constructor(readonly options: ProviderClientOptions = {}) {}

  on(event: ProviderEvent, handler: (payload: unknown) => void): void {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
  }
  off(event: ProviderEvent, handler: (payload: unknown) => void): void {
    this.handlers.get(event)?.delete(handler);
  }
  emit(event: ProviderEvent, payload: unknown): void {
    this.handlers.get(event)?.forEach((handler) => handler(payload));
  }
  async connect(): Promise<void> {
    if (this.connectError) throw this.connectError;
    this.emit("telnyx.ready", {});
  }
  async disconnect(): Promise<void> {
    this.disconnected = true;
  }
  newCall(options: { destinationNumber: string; callerNumber?: string; localStream?: MediaStream }): ProviderCall {
    const call = new ScriptedCall(this, `out-${this.calls.length + 1}`, "outbound", { ...options });
    this.calls.push(call);
    call.set("new");
    return call;
  }
  setRemoteElement(): void {}
  // A call from `from` (SCRIPTED_CALLER unless told) that arrives in `state` (ringing unless told).
  inbound(id: string, arrival: { from?: string; headers?: ProviderCustomHeader[]; state?: string } = {}): ScriptedCall {
    const call = new ScriptedCall(this, id, "inbound", {
      remoteCallerNumber: arrival.from ?? SCRIPTED_CALLER,
      customHeaders: arrival.headers ?? [],
    });
    this.calls.push(call);
    call.set(arrival.state ?? "ringing");
    return call;
  }
}

// A microphone stream of one audio track, and the call audio the adapter is given: it hands out
// that stream unless `microphone` says otherwise.
export function scriptedCallAudio(microphone?: () => Promise<MediaStream>) {
  const track = { stop: vi.fn(), kind: "audio", enabled: true };
  const stream = { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
  const audio = {
    acquireMicrophone: vi.fn(microphone ?? (async () => stream)),
    attachSink: vi.fn(),
    bindCall: vi.fn(),
    endCall: vi.fn(),
  } as unknown as CallAudioDevices;
  return { audio, mic: { track, stream } };
}
