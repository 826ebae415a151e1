// A stand-in for the provider's SDK with the port's shapes, for end-to-end builds. Signalling is
// played by a test handle on the page (window.__velmaraFakeProvider); media is real: every call
// runs a real RTCPeerConnection against a far end in the same page.

import type {
  ProviderCall,
  ProviderCallOptions,
  ProviderClient,
  ProviderClientOptions,
  ProviderCustomHeader,
  ProviderEvent,
  ProviderSdk,
} from "../provider-port";
import { FarEnd, type HeardMoment, type Hearing, dominant } from "./far-end";

export const FAKE_PROVIDER_GLOBAL = "__velmaraFakeProvider";

let sequence = 0;
const nextId = (prefix: string) => `${prefix}-${Date.now().toString(36)}-${(sequence += 1)}`;

interface FarEndPlan {
  mediaDelayMs: number;
  failNextHold: boolean;
  connectError: string | null;
}

class FakeCall implements ProviderCall {
  readonly id: string;
  state = "new";
  readonly options: ProviderCall["options"];
  readonly telnyxIDs: ProviderCall["telnyxIDs"];
  cause: string | null = null;
  sipCode: number | null = null;
  sipReason: string | null = null;
  farEnd: FarEnd | null = null;
  readonly dtmfLog: string[] = [];
  sdkHangups = 0;
  muted = false;

  constructor(
    private readonly client: FakeClient,
    readonly direction: "inbound" | "outbound",
    options: ProviderCall["options"],
  ) {
    this.id = nextId("fake-call");
    this.options = { ...options };
    this.telnyxIDs = {
      telnyxCallControlId: nextId("v3:ctrl"),
      telnyxSessionId: nextId("session"),
      telnyxLegId: nextId("leg"),
    };
  }

  get peerConnection(): RTCPeerConnection | null {
    return this.farEnd?.near ?? null;
  }

  setState(state: string): void {
    this.state = state;
    this.client.emit("telnyx.notification", { type: "callUpdate", call: this });
  }

  async startMedia(): Promise<void> {
    this.farEnd?.close();
    this.farEnd = new FarEnd();
    await this.farEnd.connect(this.options.localStream, this.client.plan.mediaDelayMs);
    this.client.attachRemote(this.farEnd.remoteStream());
  }

  async answer({ localStream }: { localStream: MediaStream }): Promise<void> {
    if (this.state !== "ringing") throw new Error(`cannot answer a call in state ${this.state}`);
    this.options.localStream = localStream;
    this.setState("answering");
    await this.startMedia();
    if ((this.state as string) === "answering") this.setState("active");
  }

  async hangup(): Promise<void> {
    this.sdkHangups += 1;
    if (this.state === "hangup" || this.state === "destroy") return;
    const answered = this.state === "active" || this.state === "held";
    this.cause = answered ? "NORMAL_CLEARING" : "USER_BUSY";
    this.finish();
  }

  finish(): void {
    this.setState("hangup");
    this.farEnd?.close();
    this.setState("destroy");
  }

  async hold(): Promise<boolean> {
    if (this.client.plan.failNextHold) {
      this.client.plan.failNextHold = false;
      this.client.emit("telnyx.error", {
        callId: this.id,
        sessionId: this.client.sessionId,
        error: { code: 44001, name: "HOLD_FAILED", message: "Failed to hold the call" },
      });
      return false;
    }
    await delay(20);
    this.setState("held");
    return true;
  }

  async unhold(): Promise<boolean> {
    await delay(20);
    this.setState("active");
    return true;
  }

  muteAudio(): void {
    this.muted = true;
    this.options.localStream?.getAudioTracks().forEach((track) => (track.enabled = false));
  }

  unmuteAudio(): void {
    this.muted = false;
    this.options.localStream?.getAudioTracks().forEach((track) => (track.enabled = true));
  }

  dtmf(digit: string): void {
    this.dtmfLog.push(digit);
  }

  describe() {
    return {
      id: this.id,
      direction: this.direction,
      state: this.state,
      destinationNumber: this.options.destinationNumber ?? null,
      callerNumber: this.options.callerNumber ?? null,
      dtmf: this.dtmfLog.join(""),
      sdkHangups: this.sdkHangups,
      muted: this.muted,
      telnyxIDs: this.telnyxIDs,
    };
  }
}

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

class FakeClient implements ProviderClient {
  readonly sessionId = nextId("sess");
  readonly plan: FarEndPlan;
  private readonly handlers = new Map<ProviderEvent, Set<(payload: unknown) => void>>();
  private remoteElement: HTMLMediaElement | null = null;
  private listening: { context: AudioContext; analyser: AnalyserNode } | null = null;
  connected = false;
  readonly calls: FakeCall[] = [];

  constructor(
    readonly loginOptions: ProviderClientOptions,
    plan: FarEndPlan,
  ) {
    this.plan = plan;
  }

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
    await delay(30);
    if (this.plan.connectError) throw new Error(this.plan.connectError);
    this.connected = true;
    this.emit("telnyx.ready", {});
  }

  async disconnect(): Promise<void> {
    this.connected = false;
    this.calls.forEach((call) => call.farEnd?.close());
  }

  newCall(options: ProviderCallOptions): ProviderCall {
    const call = new FakeCall(this, "outbound", { ...options });
    this.calls.push(call);
    setTimeout(() => {
      if (call.state === "new") call.setState("trying");
    }, 0);
    return call;
  }

  setRemoteElement(element: HTMLMediaElement): void {
    this.remoteElement = element;
  }

  attachRemote(stream: MediaStream): void {
    if (!this.remoteElement) return;
    this.remoteElement.srcObject = stream;
    void this.remoteElement.play().catch(() => {});
    // What the page plays from the far end, for the tests to listen to.
    if (this.listening) void this.listening.context.close();
    const context = new AudioContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 4096;
    context.createMediaStreamSource(stream).connect(analyser);
    this.listening = { context, analyser };
  }

  remoteHearing(): Hearing | null {
    return this.listening ? dominant(this.listening.analyser) : null;
  }
}

// What tests drive: the far end's signalling and the provider's failures.
export class FakeProviderHandle {
  readonly clients: FakeClient[] = [];
  readonly plan: FarEndPlan = { mediaDelayMs: 0, failNextHold: false, connectError: null };

  get client(): FakeClient | undefined {
    return this.clients[this.clients.length - 1];
  }

  private call(callId?: string): FakeCall {
    const calls = this.client?.calls ?? [];
    const call = callId ? calls.find((candidate) => candidate.id === callId) : calls[calls.length - 1];
    if (!call) throw new Error(`fake provider: no call ${callId ?? ""}`);
    return call;
  }

  connected(): boolean {
    return this.client?.connected ?? false;
  }

  loginOptions(): ProviderClientOptions | null {
    return this.client?.loginOptions ?? null;
  }

  calls() {
    return (this.client?.calls ?? []).map((call) => call.describe());
  }

  // An inbound leg rings: from a number, with an optional name and custom headers.
  ringInbound(from: string, options: { name?: string; headers?: ProviderCustomHeader[] } = {}): string {
    const client = this.client;
    if (!client?.connected) throw new Error("fake provider: not connected");
    const call = new FakeCall(client, "inbound", {
      remoteCallerNumber: from,
      ...(options.name ? { remoteCallerName: options.name } : {}),
      customHeaders: options.headers ?? [],
    });
    client.calls.push(call);
    call.setState("ringing");
    return call.id;
  }

  ring(callId?: string, state: "ringing" | "early" = "ringing"): void {
    this.call(callId).setState(state);
  }

  async answer(callId?: string): Promise<void> {
    const call = this.call(callId);
    await call.startMedia();
    call.setState("active");
  }

  hangup(callId?: string, cause: { cause?: string; sipCode?: number; sipReason?: string } = {}): void {
    const call = this.call(callId);
    call.cause = cause.cause ?? (call.state === "active" || call.state === "held" ? "NORMAL_CLEARING" : null);
    call.sipCode = cause.sipCode ?? null;
    call.sipReason = cause.sipReason ?? null;
    call.finish();
  }

  emitError(event: { callId?: string; code?: number | string; name?: string; message?: string }): void {
    this.client?.emit("telnyx.error", {
      ...(event.callId ? { callId: event.callId } : {}),
      sessionId: this.client.sessionId,
      error: { code: event.code, name: event.name, message: event.message ?? "fake provider error" },
    });
  }

  socketError(message: string): void {
    this.client?.emit("telnyx.socket.error", { message });
  }

  failNextHold(): void {
    this.plan.failNextHold = true;
  }

  delayMedia(ms: number): void {
    this.plan.mediaDelayMs = ms;
  }

  // The far end of the call starts sending now instead of at the end of its delay.
  startMedia(callId?: string): void {
    this.call(callId).farEnd?.startMedia();
  }

  failConnect(message: string | null): void {
    this.plan.connectError = message;
  }

  farEndHears(callId?: string): Hearing | null {
    return this.call(callId).farEnd?.hears() ?? null;
  }

  // Everything the far end heard of the call, in order.
  farEndHeard(callId?: string): HeardMoment[] {
    return [...(this.call(callId).farEnd?.heard ?? [])];
  }

  nearEndHears(): Hearing | null {
    return this.client?.remoteHearing() ?? null;
  }

  async stats(callId?: string): Promise<{ bytesSent: number; bytesReceived: number }> {
    const pc = this.call(callId).peerConnection;
    let bytesSent = 0;
    let bytesReceived = 0;
    if (pc) {
      (await pc.getStats()).forEach((report: { type: string; bytesSent?: number; bytesReceived?: number }) => {
        if (report.type === "outbound-rtp") bytesSent += report.bytesSent ?? 0;
        if (report.type === "inbound-rtp") bytesReceived += report.bytesReceived ?? 0;
      });
    }
    return { bytesSent, bytesReceived };
  }
}

export function fakeProviderSdk(win: Window = window): ProviderSdk {
  const globals = win as unknown as Record<string, unknown>;
  const handle = (globals[FAKE_PROVIDER_GLOBAL] as FakeProviderHandle | undefined) ?? new FakeProviderHandle();
  globals[FAKE_PROVIDER_GLOBAL] = handle;
  return {
    createClient(options: ProviderClientOptions): ProviderClient {
      const client = new FakeClient(options, handle.plan);
      handle.clients.push(client);
      return client;
    },
  };
}
