// Calls inside the webview over WebRTC through the provider's browser SDK (behind the provider
// port), with the webview's own microphone and speaker.

import type { CallAudioDevices } from "../call-audio/call-audio-devices";
import type { CallDiagnosticsStarter } from "../call-diagnostics/diagnostics-starter";
import type { FirstWordAudio } from "../first-word-hold/first-word-audio";
import { withoutDirectionControls } from "@/shared/text/outside-text";
import { DIAL_WATCHDOG_MS } from "../telephony/call-outcome";
import { type Clock, isoNow, systemClock } from "@/shared/time/clock";
import { dtmfDigits } from "../telephony/dtmf";
import type { LineConfig } from "@/contracts/api/provisioning.schemas";
import type { ProviderCall, ProviderClient, ProviderEvent, ProviderNotification, ProviderSdk } from "./provider/provider-port";
import { normaliseErrorCode, sdkErrorCode, sdkErrorMessage, sdkErrorRawCode } from "../telephony/registration";
import { StateCell } from "@/shared/state/state-cell";
import type {
  ActiveCallStatus,
  CallEndCause,
  EndReason,
  LineConfiguration,
  TelephonyAdapter,
  TelephonyCapabilities,
  TelephonyCallState,
  TelephonyRegistrationState,
  WebRtcCredentials,
  WebRtcLogin,
} from "../telephony/types";
import { IDLE_CALL, UNREGISTERED } from "../telephony/types";
import type { ActiveRecord } from "./active-record";
import { WebRtcDiagnostics } from "./call-diagnostics-run";
import { WebRtcFirstWordHold } from "./first-word-answer";
import { WebRtcMonitorLegs } from "./monitor-legs";
import { TRANSFERRED, WebRtcTransferLegs } from "./transfer-legs";

export const REMOTE_AUDIO_ELEMENT_ID = "telnyx-remote-audio-sink";
export const MISSING_CREDENTIALS_TEXT =
  "No Telnyx credentials for this line: neither a WebRTC login token nor a SIP login and password";
const RECENTLY_ENDED_LIMIT = 64;
const TERMINAL_STATES = new Set(["hangup", "destroy", "purge"]);
const DIALING_STATES = new Set(["new", "trying", "requesting", "recovering", "answering"]);
const CLEAN_CAUSES = new Set(["normal_clearing", "originator_cancel"]);
export const LISTEN_ONLY_MUTED_TEXT = "Listen-only calls keep the microphone muted.";
export const LISTEN_ONLY_HOLD_TEXT = "Listen-only calls cannot be put on hold.";

interface Credentials {
  loginToken?: string;
  expiresAt?: string | null;
  callerNumber?: string;
  login?: string;
  password?: string;
}

// How an inbound leg is answered. The first-word hold, when the application enables it, belongs to
// answers the user gives; the consult leg of a warm transfer is answered with it switched off.
interface AnswerOptions {
  firstWordHold: boolean;
}

export interface WebRtcTelephonyDeps {
  loadSdk: () => Promise<ProviderSdk>;
  audio: CallAudioDevices;
  clock?: Clock;
  document?: Document;
  // Build-time credentials; empty in the shipped build.
  initialCredentials?: Credentials;
  // The first-word hold's shared audio; without it calls are answered with the raw microphone.
  firstWord?: FirstWordAudio;
  // Records a call's audio path while switched on; without it nothing is recorded.
  diagnostics?: CallDiagnosticsStarter;
}

// The adapter keeps the line, the SDK client and the call's state machine; transfer and monitor
// legs, the first-word hold and the diagnostics are parts it composes (each lent a small host).
export class WebRtcTelephony implements TelephonyAdapter, LineConfiguration, WebRtcLogin {
  readonly mode = "telnyx-websocket" as const;
  readonly capabilities: TelephonyCapabilities;
  readonly audio: CallAudioDevices;
  private readonly registration = new StateCell<TelephonyRegistrationState>(UNREGISTERED);
  private readonly call = new StateCell<TelephonyCallState>(IDLE_CALL);
  private readonly clock: Clock;
  private readonly initialCredentials: Credentials;
  private credentials: Credentials;
  private client: ProviderClient | null = null;
  private handlers: Array<[ProviderEvent, (payload: unknown) => void]> = [];
  private currentCall: ProviderCall | null = null;
  private active: ActiveRecord | null = null;
  private sessionGeneration = 0;
  private ordinal = 0;
  private watchdog: unknown = null;
  private readonly recentlyEnded: string[] = [];
  private sink: HTMLAudioElement | null = null;
  // SDK calls the adapter answers without asking (consult and monitor legs).
  private readonly autoAnswered = new Set<string>();
  // Transfer and listen-only monitoring (the application arms them; see leg-arming.ts).
  private readonly transferLegs: WebRtcTransferLegs;
  private readonly monitorLegs: WebRtcMonitorLegs;
  private readonly firstWord: WebRtcFirstWordHold;
  private readonly diagnostics: WebRtcDiagnostics;

  constructor(private readonly deps: WebRtcTelephonyDeps) {
    this.audio = deps.audio;
    this.clock = deps.clock ?? systemClock;
    this.initialCredentials = { ...(deps.initialCredentials ?? {}) };
    this.credentials = { ...this.initialCredentials };
    const isCurrent = (call: ProviderCall, record: ActiveRecord) => this.currentCall === call && this.active === record;
    const isActive = (record: ActiveRecord) => this.active === record;
    const bindAudio = (call: ProviderCall, record: ActiveRecord) => this.bindAudio(call, record);
    const publish = () => this.publish();
    this.transferLegs = new WebRtcTransferLegs(this.clock);
    this.monitorLegs = new WebRtcMonitorLegs({
      clock: this.clock,
      audio: this.audio,
      busy: () => this.active !== null,
      current: () => (this.currentCall && this.active ? { call: this.currentCall, record: this.active } : null),
      isCurrent,
      isActive,
      remoteSink: () => this.remoteSink(),
      publish,
      bindAudio,
      fail: (call, record, cause) => {
        this.end(record, "failed", cause);
        void this.hangupSdkCall(call);
      },
    });
    this.firstWord = new WebRtcFirstWordHold(
      {
        clock: this.clock,
        audio: this.audio,
        isCurrent,
        publish,
        bindAudio,
        diagnosing: (record) => this.diagnostics.covers(record),
        mark: (name, detail) => this.diagnostics.mark(name, detail),
      },
      deps.firstWord,
    );
    this.diagnostics = new WebRtcDiagnostics(
      { audio: this.audio, firstWord: deps.firstWord, isActive, firstWordGate: () => this.firstWord.current?.currentGate ?? null },
      deps.diagnostics,
    );
    this.capabilities = {
      transfer: this.transferLegs,
      monitor: this.monitorLegs,
      firstWordHold: this.firstWord,
      lineConfig: { available: true, configureLine: (config) => this.configureLine(config) },
      webRtcLogin: {
        available: true,
        configureCredentials: (credentials) => this.configureCredentials(credentials),
        setCallerNumber: (number) => this.setCallerNumber(number),
      },
    };
  }

  onRegistrationState(listener: (state: TelephonyRegistrationState) => void): () => void {
    return this.registration.subscribe(listener);
  }

  onCallState(listener: (state: TelephonyCallState) => void): () => void {
    return this.call.subscribe(listener);
  }

  async configureLine(config: LineConfig): Promise<void> {
    if (!this.credentials.login) this.credentials.login = config.registration.username;
  }

  configureCredentials(credentials: WebRtcCredentials): void {
    const loginToken = credentials.loginToken?.trim();
    if (!loginToken) throw new Error("loginToken is required");
    this.credentials.loginToken = loginToken;
    if (credentials.expiresAt !== undefined) this.credentials.expiresAt = credentials.expiresAt;
    const caller = credentials.callerNumber?.trim();
    if (caller) this.credentials.callerNumber = caller;
  }

  setCallerNumber(number: string | null): void {
    const trimmed = number?.trim();
    if (trimmed) this.credentials.callerNumber = trimmed;
    else delete this.credentials.callerNumber;
  }

  async register(): Promise<void> {
    if (this.client) return;
    const generation = ++this.sessionGeneration;
    this.ordinal = 0;
    const token = this.credentials.loginToken?.trim();
    const { login, password } = this.credentials;
    const options = token ? { loginToken: token } : login && password ? { login, password } : null;
    if (!options) {
      this.registration.set({ status: "failed", message: MISSING_CREDENTIALS_TEXT });
      return;
    }
    this.registration.set({ status: "registering" });
    let client: ProviderClient;
    try {
      const sdk = await this.deps.loadSdk();
      if (generation !== this.sessionGeneration || this.client) return;
      client = sdk.createClient(options);
    } catch (error) {
      if (generation === this.sessionGeneration) {
        this.registration.set({ status: "failed", message: sdkErrorMessage(error) });
      }
      return;
    }
    this.client = client;
    client.setRemoteElement(this.remoteSink());
    this.subscribe(client);
    try {
      await client.connect();
    } catch (error) {
      if (this.client !== client) return;
      this.registration.set({ status: "failed", message: sdkErrorMessage(error) });
      this.unsubscribe(client);
      this.client = null;
      this.credentials = { ...this.initialCredentials };
    }
  }

  async unregister(): Promise<void> {
    this.monitorLegs.disarmMonitor();
    this.diagnostics.finish("unregister");
    this.clearWatchdog();
    this.credentials = { ...this.initialCredentials };
    const client = this.client;
    if (!client) return;
    const generation = this.sessionGeneration;
    this.unsubscribe(client);
    this.client = null;
    this.currentCall = null;
    this.active = null;
    this.firstWord.dispose();
    this.audio.endCall();
    try {
      await client.disconnect();
    } catch (error) {
      console.warn("Telnyx disconnect failed", error);
    }
    if (generation === this.sessionGeneration) this.registration.set(UNREGISTERED);
  }

  async placeCall(number: string): Promise<void> {
    const client = this.client;
    const destination = number.trim();
    if (!client) throw new Error("The line is not connected.");
    if (!destination) throw new Error("A number is required.");
    if (this.active) throw new Error("A call is already in progress.");
    const stream = await this.audio.acquireMicrophone(() => this.client === client && !this.active);
    if (this.client !== client || this.active) {
      this.audio.endCall();
      return;
    }
    const callId = `telnyx-${this.clock.now()}`;
    const record: ActiveRecord = {
      callId,
      ordinal: ++this.ordinal,
      direction: "outbound",
      remote: destination,
      startedAt: isoNow(this.clock),
      status: "dialing",
      muted: false,
      provider: "telnyx",
    };
    this.active = record;
    this.publish();
    const sdkCall = client.newCall({
      destinationNumber: destination,
      ...(this.credentials.callerNumber ? { callerNumber: this.credentials.callerNumber } : {}),
      localStream: stream,
    });
    if (this.active === record) {
      record.sdkCallId = sdkCall.id;
      record.telnyxRtcCallId = sdkCall.id;
      this.currentCall = sdkCall;
      this.bindAudio(sdkCall, record);
      this.watchdog = this.clock.setTimeout(() => this.dialTimedOut(record), DIAL_WATCHDOG_MS);
    }
  }

  async accept(): Promise<void> {
    const call = this.currentCall;
    const record = this.active;
    if (!call || !record) return;
    this.diagnostics.mark("accept-click");
    if (record.monitorId) return this.monitorLegs.answerMonitorLeg(call, record);
    await this.answer(call, record, { firstWordHold: true });
  }

  private async answer(call: ProviderCall, record: ActiveRecord, options: AnswerOptions): Promise<void> {
    const firstWord = options.firstWordHold && this.firstWord.enabled() ? this.deps.firstWord : undefined;
    // The hold starts while the microphone opens.
    const holdStart = firstWord?.begin() ?? null;
    let microphone: MediaStream;
    try {
      microphone = await this.audio.acquireMicrophone(() => this.currentCall === call);
    } catch (error) {
      void holdStart?.then((started) => started.gate?.dispose());
      if (this.currentCall === call) throw error;
      return;
    }
    const started = holdStart ? await holdStart : null;
    if (this.currentCall !== call || this.active !== record) {
      started?.gate?.dispose();
      microphone.getTracks().forEach((track) => track.stop());
      return;
    }
    if (started && !started.gate) record.firstWordHold = { outcome: "skipped", reason: started.skipped };
    const hold = started?.gate ? this.firstWord.arm(call, record, started.gate, microphone) : null;
    this.bindAudio(call, record);
    this.diagnostics.mark("before-answer");
    try {
      await call.answer({ localStream: hold?.currentGate ? hold.currentGate.stream : microphone });
    } catch (error) {
      if (this.firstWord.current === hold) this.firstWord.dispose();
      throw error;
    }
  }

  async hangup(): Promise<void> {
    const call = this.currentCall;
    const record = this.active;
    if (!call || !record) return;
    // Ended here first: the SDK reports its own hang-up at once, with a cause that reads as the
    // far end's ("USER_BUSY" before an answer).
    this.end(record, "local");
    await this.hangupSdkCall(call);
  }

  async setMuted(muted: boolean): Promise<void> {
    const call = this.currentCall;
    const record = this.active;
    if (!call || !record) return;
    if (record.monitorId && !muted) throw new Error(LISTEN_ONLY_MUTED_TEXT);
    if (muted) call.muteAudio();
    else call.unmuteAudio();
    this.firstWord.setMuted(muted);
    record.muted = muted;
    this.diagnostics.mark(muted ? "mute" : "unmute");
    if (record.status === "connected" || record.status === "held") this.publish();
  }

  async setHeld(held: boolean): Promise<void> {
    const call = this.currentCall;
    const record = this.active;
    if (!call || !record) return;
    if (record.monitorId) throw new Error(LISTEN_ONLY_HOLD_TEXT);
    // Nothing said before or during hold is sent later.
    if (held) this.firstWord.setMuted(true);
    const ok = held ? await call.hold() : await call.unhold();
    if (!ok) {
      if (this.active === record) this.firstWord.setMuted(record.muted);
      throw new Error(held ? "Hold failed." : "Resume failed.");
    }
    if (this.active !== record) return;
    if (!held) this.firstWord.setMuted(record.muted);
    this.diagnostics.mark(held ? "hold" : "unhold");
    if (held && record.status === "connected") {
      record.status = "held";
      record.heldAt = isoNow(this.clock);
      this.publish();
    } else if (!held && record.status === "held") {
      record.status = "connected";
      delete record.heldAt;
      this.publish();
    }
  }

  async sendDtmf(digits: string): Promise<void> {
    const call = this.currentCall;
    const record = this.active;
    if (!call || !record || (record.status !== "connected" && record.status !== "held")) return;
    if (record.monitorId) return;
    for (const digit of dtmfDigits(digits)) call.dtmf(digit);
  }

  private remoteSink(): HTMLAudioElement {
    if (this.sink) return this.sink;
    const doc = this.deps.document ?? document;
    const existing = doc.getElementById(REMOTE_AUDIO_ELEMENT_ID);
    const sink = existing instanceof HTMLAudioElement ? existing : doc.createElement("audio");
    sink.id = REMOTE_AUDIO_ELEMENT_ID;
    sink.autoplay = true;
    sink.style.display = "none";
    if (!sink.isConnected) doc.body.appendChild(sink);
    this.sink = sink;
    this.audio.attachSink(sink);
    return sink;
  }

  private subscribe(client: ProviderClient): void {
    const on = (event: ProviderEvent, handler: (payload: unknown) => void) => {
      const guarded = (payload: unknown) => {
        if (this.client === client) handler(payload);
      };
      client.on(event, guarded);
      this.handlers.push([event, guarded]);
    };
    on("telnyx.ready", () => this.ready());
    on("telnyx.error", (event) => this.sdkError(event));
    on("telnyx.socket.error", (event) =>
      this.registration.set({ status: "failed", message: `socket: ${sdkErrorMessage(event)}` }),
    );
    on("telnyx.notification", (payload) => this.notification(payload as ProviderNotification));
  }

  private unsubscribe(client: ProviderClient): void {
    for (const [event, handler] of this.handlers) client.off(event, handler);
    this.handlers = [];
  }

  private ready(): void {
    const expiresAt = this.credentials.expiresAt ? Date.parse(this.credentials.expiresAt) : NaN;
    const expires = Number.isFinite(expiresAt) ? Math.max(0, Math.floor((expiresAt - this.clock.now()) / 1000)) : 300;
    this.registration.set({ status: "registered", expires });
  }

  private sdkError(event: unknown): void {
    const callId = (event as { callId?: unknown } | null)?.callId;
    if (typeof callId === "string" && callId !== "") {
      const call = this.currentCall;
      const record = this.active;
      if (!call || !record || !this.idsOf(call).includes(callId)) {
        console.info("Ignoring call-scoped Telnyx error for unknown call", callId);
        return;
      }
      const raw = sdkErrorRawCode(event);
      // A refused hold leaves the call up; setHeld reports it.
      if (raw === "44001" || raw === "HOLD_FAILED") return;
      this.end(record, "failed", { code: sdkErrorCode(event), source: "sdk" });
      void this.hangupSdkCall(call);
      return;
    }
    this.registration.set({ status: "failed", message: sdkErrorMessage(event) });
  }

  private notification(notification: ProviderNotification): void {
    if (notification?.type !== "callUpdate" || !notification.call) return;
    this.callUpdate(notification.call);
  }

  private callUpdate(call: ProviderCall): void {
    if (this.idsOf(call).some((id) => this.recentlyEnded.includes(id))) return;
    const state = call.state;
    const consultTransferId = this.transferLegs.consultLegOf(call);
    const monitorId = this.monitorLegs.monitorLegOf(call);
    let record = this.active;
    if (consultTransferId && record && record.sdkCallId !== call.id && !TERMINAL_STATES.has(state)) {
      // The back-end hands the user over to the consult leg: the routed call's leg is done.
      const previous = this.currentCall;
      this.end(record, "remote", TRANSFERRED);
      if (previous) void this.hangupSdkCall(previous);
      record = null;
    }
    if (!record) {
      if (TERMINAL_STATES.has(state)) return;
      record = {
        callId: call.id || `telnyx-${this.clock.now()}`,
        ordinal: ++this.ordinal,
        direction: "inbound",
        remote: withoutDirectionControls(call.options.remoteCallerNumber || call.options.callerNumber || "unknown"),
        ...(call.options.remoteCallerName ? { displayName: withoutDirectionControls(call.options.remoteCallerName) } : {}),
        startedAt: isoNow(this.clock),
        status: "ringing",
        muted: monitorId !== null,
        provider: "telnyx",
        sdkCallId: call.id,
        ...(consultTransferId ? { transferId: consultTransferId } : {}),
        ...(monitorId ? { monitorId } : {}),
      };
      this.active = record;
    } else if (record.sdkCallId === undefined && record.direction === "outbound") {
      // The SDK may report a new outbound call before newCall has returned it.
      record.sdkCallId = call.id;
    }
    if (record.sdkCallId !== call.id) {
      // A second call is never taken.
      this.rememberEnded(this.idsOf(call));
      if (!TERMINAL_STATES.has(state)) void this.hangupSdkCall(call);
      return;
    }
    this.currentCall = call;
    if (monitorId && !record.connectedAt) {
      record.monitorId = monitorId;
      record.muted = true;
    }
    if (call.id) record.telnyxRtcCallId = call.id;
    if (record.direction === "inbound") record.sdkHeaders = call.options.customHeaders ?? [];
    if (record.direction === "inbound" && !record.routedCallKey) {
      for (const header of call.options.customHeaders ?? []) {
        const name = header.name.toLowerCase();
        if (name === "x-velmara-call" && header.value.trim()) record.routedCallKey = header.value.trim();
        if (name === "x-velmara-queue") record.queueLeg = true;
      }
    }
    if (call.telnyxIDs.telnyxCallControlId) record.telnyxCallControlId = call.telnyxIDs.telnyxCallControlId;
    if (record.routedCallKey) record.providerCallId = record.routedCallKey;
    else record.providerCallId ??= call.telnyxIDs.telnyxSessionId || undefined;
    this.diagnostics.start(call, record);

    const automatic = record.monitorId !== undefined || (consultTransferId !== null && record.transferId === consultTransferId);
    if (DIALING_STATES.has(state)) {
      record.status = "dialing";
    } else if (state === "ringing" || state === "early") {
      this.clearWatchdog();
      if (automatic) {
        // Legs the back-end sends for the user are taken without asking.
        record.status = "dialing";
        if (state === "ringing") this.answerAutomatically(call, record);
      } else {
        record.status = "ringing";
        this.diagnostics.markState(record, "ringing");
        if (record.direction === "inbound" && this.firstWord.enabled()) this.deps.firstWord?.prepare();
      }
    } else if (state === "active") {
      this.clearWatchdog();
      const wasHeld: ActiveCallStatus = record.status;
      record.connectedAt ??= isoNow(this.clock);
      record.status = "connected";
      delete record.heldAt;
      this.diagnostics.markState(record, "connected");
      this.firstWord.connected();
      if (wasHeld === "held") this.firstWord.setMuted(record.muted);
    } else if (state === "held") {
      record.status = "held";
      record.heldAt = isoNow(this.clock);
    } else if (TERMINAL_STATES.has(state)) {
      const cause = this.providerCause(call);
      const reason: EndReason = record.connectedAt
        ? "remote"
        : cause && !CLEAN_CAUSES.has(cause.code)
          ? "failed"
          : "remote";
      this.end(record, reason, this.transferLegs.endCause(record, reason, cause));
      return;
    }
    this.publish();
  }

  private answerAutomatically(call: ProviderCall, record: ActiveRecord): void {
    if (this.autoAnswered.has(call.id)) return;
    this.autoAnswered.add(call.id);
    if (record.monitorId) {
      void this.monitorLegs.answerMonitorLeg(call, record);
      return;
    }
    this.answer(call, record, { firstWordHold: false }).catch((error: unknown) => {
      console.warn("Could not answer the transfer consult leg", error);
    });
  }

  private providerCause(call: ProviderCall): CallEndCause | undefined {
    const cause = call.cause ? normaliseErrorCode(call.cause) : "";
    const sipCode = typeof call.sipCode === "number" && call.sipCode > 0 ? call.sipCode : undefined;
    const sipReason = call.sipReason || undefined;
    if (!cause && sipCode === undefined && !sipReason) return undefined;
    return {
      code: cause || "provider_failure",
      source: "provider",
      ...(sipCode !== undefined ? { sipCode } : {}),
      ...(sipReason ? { sipReason } : {}),
    };
  }

  private dialTimedOut(record: ActiveRecord): void {
    this.watchdog = null;
    if (this.active !== record || record.status !== "dialing") return;
    const call = this.currentCall;
    this.end(record, "failed", { code: "client_dial_timeout", source: "client" });
    if (call) void this.hangupSdkCall(call);
  }

  private end(record: ActiveRecord, reason: EndReason, cause?: CallEndCause): void {
    if (this.active !== record) return;
    this.clearWatchdog();
    this.diagnostics.finish(reason);
    const call = this.currentCall;
    this.monitorLegs.noteEnded(record);
    if (record.sdkCallId) {
      this.autoAnswered.delete(record.sdkCallId);
      this.transferLegs.forget(record.sdkCallId);
    }
    this.rememberEnded([record.callId, ...(record.sdkCallId ? [record.sdkCallId] : []), ...(record.providerCallId ? [record.providerCallId] : []), ...(call ? this.idsOf(call) : [])]);
    const { ordinal: _ordinal, sdkCallId: _sdkCallId, sdkHeaders: _sdkHeaders, muted: _muted, heldAt: _heldAt, status: _status, ...fields } = record;
    this.active = null;
    this.currentCall = null;
    this.call.set({
      ...fields,
      providerCallId: fields.providerCallId ?? fields.callId,
      status: "ended",
      reason,
      ...(cause ? { cause } : {}),
      endedAt: isoNow(this.clock),
    });
    this.firstWord.dispose();
    this.audio.endCall();
  }

  private publish(): void {
    const record = this.active;
    if (!record) return;
    const { ordinal: _ordinal, sdkCallId: _sdkCallId, sdkHeaders: _sdkHeaders, ...fields } = record;
    this.call.set({ ...fields, providerCallId: fields.providerCallId ?? fields.callId });
  }

  private bindAudio(call: ProviderCall, record: ActiveRecord): void {
    const hold = this.firstWord.current?.routesInput ? this.firstWord.current : null;
    this.audio.bindCall({
      senders: () => call.peerConnection?.getSenders() ?? [],
      adoptLocalStream: (stream) => {
        call.options.localStream = stream;
        this.diagnostics.markDeviceSwitch(stream);
      },
      muted: () => record.muted,
      // While the hold carries the microphone, a new microphone goes into the hold.
      ...(hold
        ? {
            routeInput: (stream: MediaStream) => {
              hold.setInput(stream);
              this.diagnostics.markDeviceSwitch(stream);
            },
          }
        : {}),
    });
  }

  private async hangupSdkCall(call: ProviderCall): Promise<void> {
    try {
      await call.hangup();
    } catch (error) {
      console.warn("[telephony] provider hangup failed", error);
    }
  }

  private idsOf(call: ProviderCall): string[] {
    const ids = [call.id, call.telnyxIDs.telnyxCallControlId, call.telnyxIDs.telnyxSessionId, call.telnyxIDs.telnyxLegId];
    return ids.filter((id): id is string => typeof id === "string" && id !== "");
  }

  private rememberEnded(ids: string[]): void {
    for (const id of ids) {
      if (this.recentlyEnded.includes(id)) continue;
      this.recentlyEnded.push(id);
      if (this.recentlyEnded.length > RECENTLY_ENDED_LIMIT) this.recentlyEnded.shift();
    }
  }

  private clearWatchdog(): void {
    if (this.watchdog !== null) this.clock.clearTimeout(this.watchdog);
    this.watchdog = null;
  }
}
