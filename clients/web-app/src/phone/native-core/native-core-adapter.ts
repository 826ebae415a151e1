// Calls through the desktop program's own SIP core: commands out, "core-event" and
// "registration-state" in, and a `current_state` poll that settles a call the page still thinks
// is active after the core has let it go.

import { z } from "zod/mini";
import { DESKTOP_COMMANDS, DESKTOP_EVENTS } from "@/contracts/desktop-bridge/names";
import { errorText } from "@/shared/desktop/bridge";
import { CallInProgressError } from "../telephony/call-in-progress-error";
import { CONNECTION_LOST_CAUSE, sipEndCause } from "../telephony/call-outcome";
import { type Clock, isoNow, systemClock } from "@/shared/time/clock";
import { readCoreStateText } from "./core-state-text";
import { dtmfDigits } from "../telephony/dtmf";
import { knownPresetProvider } from "../telephony/line-config";
import type { LineConfig } from "@/contracts/api/provisioning.schemas";
import { registrationFromPayload, registrationPayloadSchema } from "../telephony/registration";
import { StateCell } from "@/shared/state/state-cell";
import type {
  ActiveCall,
  CallEndCause,
  EndedCall,
  EndReason,
  TelephonyAdapter,
  TelephonyCapabilities,
  TelephonyCallState,
  TelephonyRegistrationState,
} from "../telephony/types";
import { IDLE_CALL, NO_LEG_CAPABILITIES, NOT_OFFERED, UNREGISTERED, isActiveCall } from "../telephony/types";

export const NATIVE_CORE_MODE = "qt-core" as const;
// The core's refusal of place_call while a call exists.
const PLACE_CALL_IN_PROGRESS = "a call is already in progress";
export const RECONCILE_INTERVAL_MS = 5_000;
// How many missed calls' ids are remembered, so a repeated event records its call once.
const MISSED_REMEMBERED = 32;

export interface DesktopCommands {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, callback: (payload: T) => void): Promise<() => void>;
}

const endReasonSchema = z.enum(["local", "remote", "rejected", "failed"]);

const coreEventSchema = z.discriminatedUnion("type", [
  z.object({ type: z.literal("dialing"), payload: z.object({ callId: z.string(), remote: z.string() }) }),
  z.object({
    type: z.literal("ringing"),
    payload: z.object({ remote: z.nullish(z.string()), displayName: z.nullish(z.string()) }),
  }),
  z.object({ type: z.literal("connected") }),
  z.object({ type: z.literal("held") }),
  z.object({ type: z.literal("resumed") }),
  z.object({
    type: z.literal("ended"),
    // sipStatus: the final SIP response that refused the call, only when one did.
    // cause "lost": the core ended a call whose far end stopped answering or sending audio;
    // remoteReason: the far end's BYE Reason.
    payload: z.object({
      reason: endReasonSchema,
      sipStatus: z.optional(z.int().check(z.gte(100), z.lte(699))),
      cause: z.optional(z.string()),
      remoteReason: z.optional(z.string()),
    }),
  }),
  // Audio from the far end stopped coming (flowing false) or came again.
  z.object({ type: z.literal("remoteAudio"), payload: z.object({ flowing: z.boolean() }) }),
  // A keypad key the far end refused: it was not sent.
  z.object({ type: z.literal("dtmfFailed"), payload: z.object({ digit: z.string() }) }),
  // A caller refused as busy while another call was being set up or in progress (it never rang);
  // at: when, in milliseconds since 1970.
  z.object({
    type: z.literal("missedCall"),
    payload: z.object({ callId: z.string(), remote: z.string(), displayName: z.nullish(z.string()), at: z.number() }),
  }),
  z.object({
    type: z.literal("commandRejected"),
    payload: z.object({ command: z.string(), state: z.string(), reason: z.nullish(z.string()) }),
  }),
  // The call's media opened no audio device and carries a tone instead of the microphone.
  z.object({ type: z.literal("audioFallback"), payload: z.optional(z.object({ error: z.nullish(z.string()) })) }),
  // The other side put the call on hold (held true) or took it off (false).
  z.object({ type: z.literal("remoteHold"), payload: z.object({ held: z.boolean() }) }),
]);

type CoreEvent = z.infer<typeof coreEventSchema>;

const coreEventPayloadSchema = z.object({ json: z.string() });

// One native event listener shared by every subscriber; started with the first, stopped after the
// last (also when the listen is still pending).
class SharedListener<T> {
  private count = 0;
  private unlisten: (() => void) | null = null;
  private pending: Promise<void> | null = null;

  constructor(
    private readonly commands: DesktopCommands,
    private readonly event: string,
    private readonly onPayload: (payload: T) => void,
  ) {}

  acquire(): void {
    this.count += 1;
    if (this.count > 1 || this.pending || this.unlisten) return;
    this.pending = this.commands
      .listen<T>(this.event, (payload) => this.onPayload(payload))
      .then((unlisten) => {
        if (this.count === 0) unlisten();
        else this.unlisten = unlisten;
      })
      .catch((error: unknown) => console.warn(`[telephony] cannot listen to ${this.event}`, error))
      .finally(() => {
        this.pending = null;
      });
  }

  release(): void {
    this.count = Math.max(0, this.count - 1);
    if (this.count === 0 && this.unlisten) {
      this.unlisten();
      this.unlisten = null;
    }
  }

  get active(): number {
    return this.count;
  }
}

export class NativeCoreTelephony implements TelephonyAdapter {
  readonly mode = NATIVE_CORE_MODE;
  // The consult and monitor legs the back-end rings are the browser phone's; the core has none.
  // It registers with the line's settings, by SIP login, and answers with its own audio.
  readonly capabilities: TelephonyCapabilities = {
    ...NO_LEG_CAPABILITIES,
    firstWordHold: NOT_OFFERED,
    webRtcLogin: NOT_OFFERED,
    lineConfig: { available: true, configureLine: (config) => this.configureLine(config) },
  };
  private readonly registration = new StateCell<TelephonyRegistrationState>(UNREGISTERED);
  private readonly call = new StateCell<TelephonyCallState>(IDLE_CALL);
  private readonly registrationEvents: SharedListener<unknown>;
  private readonly coreEvents: SharedListener<unknown>;
  private provider: "telnyx" | "kazoo" | undefined;
  // Counts registration events, so a command reply older than an event does not overwrite it.
  private registrationEventCount = 0;
  private pollTimer: unknown = null;
  private readonly missedListeners = new Set<(call: EndedCall) => void>();
  private readonly missedSeen: string[] = [];

  constructor(
    private readonly commands: DesktopCommands,
    private readonly clock: Clock = systemClock,
  ) {
    this.registrationEvents = new SharedListener(commands, DESKTOP_EVENTS.registrationState, (payload) =>
      this.registrationEvent(payload),
    );
    this.coreEvents = new SharedListener(commands, DESKTOP_EVENTS.coreEvent, (payload) => this.coreEventPayload(payload));
  }

  async configureLine(config: LineConfig): Promise<void> {
    await this.commands.invoke(DESKTOP_COMMANDS.configureLine, { config });
    this.provider = knownPresetProvider(config);
  }

  async register(): Promise<void> {
    this.registration.set({ status: "registering" });
    const seen = this.registrationEventCount;
    try {
      const reply = registrationPayloadSchema.parse(await this.commands.invoke(DESKTOP_COMMANDS.register));
      if (seen === this.registrationEventCount) this.registration.set(registrationFromPayload(reply));
    } catch (error) {
      // A refused `register` is a failed registration, so the retry rule takes it from here.
      this.registration.set({ status: "failed", message: commandErrorText(error) });
      throw error;
    }
  }

  async unregister(): Promise<void> {
    await this.commands.invoke(DESKTOP_COMMANDS.unregister);
    this.provider = undefined;
    this.registration.set(UNREGISTERED);
  }

  async placeCall(number: string): Promise<void> {
    try {
      await this.commands.invoke(DESKTOP_COMMANDS.placeCall, { number });
    } catch (error) {
      if (errorText(error) === PLACE_CALL_IN_PROGRESS) throw new CallInProgressError();
      throw error;
    }
  }

  async accept(): Promise<void> {
    await this.commands.invoke(DESKTOP_COMMANDS.answer);
  }

  async hangup(): Promise<void> {
    try {
      await this.commands.invoke(DESKTOP_COMMANDS.hangup);
    } catch (error) {
      console.warn("[telephony] hangup invoke failed", error);
    }
    this.endActive("local");
  }

  async setMuted(muted: boolean): Promise<void> {
    await this.commands.invoke(DESKTOP_COMMANDS.setMuted, { muted });
    const call = this.call.get();
    if (call.status === "connected" || call.status === "held") this.call.set({ ...call, muted });
  }

  async setHeld(held: boolean): Promise<void> {
    await this.commands.invoke(DESKTOP_COMMANDS.setHeld, { held });
  }

  async sendDtmf(digits: string): Promise<void> {
    // A new key press clears the last refused key's notice.
    const call = this.call.get();
    if (isActiveCall(call) && call.keyNotSent !== undefined) {
      const { keyNotSent: _key, ...rest } = call;
      this.setCall(rest);
    }
    for (const digit of dtmfDigits(digits)) {
      try {
        await this.commands.invoke(DESKTOP_COMMANDS.sendDtmf, { digit });
      } catch (error) {
        console.warn("[telephony] failed to send DTMF digit", error);
      }
    }
  }

  onRegistrationState(listener: (state: TelephonyRegistrationState) => void): () => void {
    const unsubscribe = this.registration.subscribe(listener);
    this.registrationEvents.acquire();
    const seen = this.registrationEventCount;
    this.commands
      .invoke(DESKTOP_COMMANDS.registrationState)
      .then((reply) => {
        const payload = registrationPayloadSchema.parse(reply);
        if (seen === this.registrationEventCount) this.registration.set(registrationFromPayload(payload));
      })
      .catch((error: unknown) => console.warn("[telephony] registration_state failed", error));
    let subscribed = true;
    return () => {
      if (!subscribed) return;
      subscribed = false;
      unsubscribe();
      this.registrationEvents.release();
    };
  }

  onCallState(listener: (state: TelephonyCallState) => void): () => void {
    const unsubscribe = this.call.subscribe(listener);
    this.coreEvents.acquire();
    void this.reconcile();
    this.updatePoll();
    let subscribed = true;
    return () => {
      if (!subscribed) return;
      subscribed = false;
      unsubscribe();
      this.coreEvents.release();
      this.updatePoll();
    };
  }

  onMissedCall(listener: (call: EndedCall) => void): () => void {
    this.missedListeners.add(listener);
    this.coreEvents.acquire();
    let subscribed = true;
    return () => {
      if (!subscribed) return;
      subscribed = false;
      this.missedListeners.delete(listener);
      this.coreEvents.release();
    };
  }

  private registrationEvent(payload: unknown): void {
    const parsed = registrationPayloadSchema.safeParse(payload);
    if (!parsed.success) {
      console.warn("[telephony] failed to parse registration-state", payload);
      return;
    }
    this.registrationEventCount += 1;
    this.registration.set(registrationFromPayload(parsed.data));
  }

  private coreEventPayload(payload: unknown): void {
    let event: CoreEvent;
    try {
      const { json } = coreEventPayloadSchema.parse(payload);
      const parsed = coreEventSchema.safeParse(JSON.parse(json));
      if (!parsed.success) {
        console.warn("[telephony] unhandled core event", json);
        return;
      }
      event = parsed.data;
    } catch (error) {
      console.warn("[telephony] failed to parse core-event", error);
      return;
    }
    this.applyCoreEvent(event);
  }

  private applyCoreEvent(event: CoreEvent): void {
    const call = this.call.get();
    const now = isoNow(this.clock);
    switch (event.type) {
      case "dialing":
        this.setCall({
          callId: event.payload.callId,
          direction: "outbound",
          remote: event.payload.remote,
          startedAt: now,
          status: "dialing",
          muted: false,
          ...this.providerFields(event.payload.callId),
        });
        break;
      case "ringing":
        if (isActiveCall(call)) {
          this.setCall({ ...call, status: "ringing" });
        } else {
          const callId = `${NATIVE_CORE_MODE}-in-${this.clock.now()}`;
          this.setCall({
            callId,
            direction: "inbound",
            remote: event.payload.remote || "unknown",
            ...(event.payload.displayName ? { displayName: event.payload.displayName } : {}),
            startedAt: now,
            status: "ringing",
            muted: false,
            ...this.providerFields(callId),
          });
        }
        break;
      case "connected":
        if (isActiveCall(call)) {
          const { heldAt: _heldAt, ...rest } = call;
          this.setCall({ ...rest, status: "connected", connectedAt: call.connectedAt ?? now });
        }
        break;
      case "held":
        if (call.status === "connected") this.setCall({ ...call, status: "held", heldAt: now });
        break;
      case "resumed":
        if (call.status === "held") {
          const { heldAt: _heldAt, ...rest } = call;
          this.setCall({ ...rest, status: "connected" });
        }
        break;
      case "ended": {
        const status = event.payload.sipStatus;
        if (event.payload.cause === "lost") this.endActive(event.payload.reason, CONNECTION_LOST_CAUSE);
        else this.endActive(event.payload.reason, status !== undefined ? sipEndCause(status) : undefined);
        break;
      }
      case "remoteAudio":
        if (call.status === "connected" || call.status === "held") {
          const { remoteAudioLost: _lost, ...rest } = call;
          this.setCall(event.payload.flowing ? rest : { ...rest, remoteAudioLost: true });
        }
        break;
      case "dtmfFailed":
        if (call.status === "connected" || call.status === "held") this.setCall({ ...call, keyNotSent: event.payload.digit });
        break;
      case "remoteHold":
        if (isActiveCall(call)) {
          const { heldByRemote: _heldByRemote, ...rest } = call;
          this.setCall(event.payload.held ? { ...rest, heldByRemote: true } : rest);
        }
        break;
      case "audioFallback":
        console.warn("[telephony] no audio device for the call; the core sends a tone", event.payload?.error ?? "");
        if (isActiveCall(call)) this.setCall({ ...call, audioUnavailable: true });
        break;
      case "missedCall":
        this.missedCall(event.payload);
        break;
      case "commandRejected": {
        console.warn("[telephony] command rejected", event.payload);
        if (event.payload.state === "ended") {
          const reason = endReasonSchema.safeParse(event.payload.reason);
          this.endActive(reason.success ? reason.data : "failed");
        }
        break;
      }
    }
  }

  // A caller refused as busy: an inbound call that ended unanswered the moment it came, recorded
  // once by its SIP Call-ID. The current call is not touched.
  private missedCall(missed: { callId: string; remote: string; displayName?: string | null; at: number }): void {
    if (this.missedSeen.includes(missed.callId)) return;
    this.missedSeen.push(missed.callId);
    if (this.missedSeen.length > MISSED_REMEMBERED) this.missedSeen.shift();
    const when = new Date(missed.at);
    const at = Number.isNaN(when.getTime()) ? isoNow(this.clock) : when.toISOString();
    const call: EndedCall = {
      callId: missed.callId,
      direction: "inbound",
      remote: missed.remote || "unknown",
      ...(missed.displayName ? { displayName: missed.displayName } : {}),
      startedAt: at,
      status: "ended",
      reason: "remote",
      cause: sipEndCause(486),
      endedAt: at,
      ...this.providerFields(missed.callId),
    };
    for (const listener of [...this.missedListeners]) listener(call);
  }

  private providerFields(callId: string): { provider?: string; providerCallId?: string } {
    return this.provider ? { provider: this.provider, providerCallId: callId } : {};
  }

  private endActive(reason: EndReason, cause?: CallEndCause): void {
    const call = this.call.get();
    if (!isActiveCall(call)) return;
    const { muted: _muted, heldAt: _heldAt, remoteAudioLost: _lost, keyNotSent: _key, heldByRemote: _remoteHold, ...rest } =
      call;
    this.setCall({ ...rest, status: "ended", reason, ...(cause ? { cause } : {}), endedAt: isoNow(this.clock) });
  }

  private setCall(call: TelephonyCallState | ActiveCall): void {
    this.call.set(call);
    this.updatePoll();
  }

  // Only a call the page thinks is active can be stuck: without one there is nothing to settle (and
  // before a line is configured the core could only answer that it has none).
  private async reconcile(): Promise<void> {
    if (!isActiveCall(this.call.get())) return;
    let text: unknown;
    try {
      text = await this.commands.invoke(DESKTOP_COMMANDS.currentState);
    } catch (error) {
      console.warn("[telephony] current_state reconcile failed", error);
      return;
    }
    const reply = typeof text === "string" ? text : "";
    const reading = readCoreStateText(reply);
    const active = isActiveCall(this.call.get());
    if (reading.kind === "settled" && active) {
      console.warn("[telephony] reconciling stuck active call against core snapshot");
      this.endActive(reading.reason);
    } else if (reading.kind === "settled") {
      this.updatePoll();
    } else if (reading.kind === "unrecognised" && active && reply.trim() !== "") {
      console.warn("[telephony] current_state snapshot not recognized while call active; leaving local state unchanged");
    }
  }

  // The poll runs every 5 s exactly while a call is active and someone follows the call state.
  private updatePoll(): void {
    const wanted = isActiveCall(this.call.get()) && this.coreEvents.active > 0;
    if (wanted && this.pollTimer === null) {
      const tick = () => {
        this.pollTimer = this.clock.setTimeout(tick, RECONCILE_INTERVAL_MS);
        void this.reconcile();
      };
      this.pollTimer = this.clock.setTimeout(tick, RECONCILE_INTERVAL_MS);
    } else if (!wanted && this.pollTimer !== null) {
      this.clock.clearTimeout(this.pollTimer);
      this.pollTimer = null;
    }
  }
}

function commandErrorText(error: unknown): string {
  if (typeof error === "string" && error !== "") return error;
  if (error instanceof Error && error.message !== "") return error.message;
  return "registration failed";
}
