// The two records every telephony adapter reports, and the operations the screens drive it with.
// Screens never know which adapter runs (the page's own WebRTC, the desktop's native core, or the stub).

import type { MonitorArming, TransferArming } from "./leg-arming";
import type { LineConfig } from "@/contracts/api/provisioning.schemas";

export type RegistrationStatus = "unregistered" | "registering" | "registered" | "failed";

export interface TelephonyRegistrationState {
  status: RegistrationStatus;
  // Seconds; only with "registered", and only when known.
  expires?: number;
  // Only with "failed".
  message?: string;
}

export type CallDirection = "outbound" | "inbound";
export type EndReason = "local" | "remote" | "rejected" | "failed";
export type ActiveCallStatus = "dialing" | "ringing" | "connected" | "held";

export interface CallEndCause {
  code: string;
  // "sip": the final SIP response that refused the call, as the desktop's own calling core got it.
  source: "sdk" | "provider" | "client" | "sip";
  sipCode?: number;
  sipReason?: string;
}

export interface FirstWordHoldOutcome {
  outcome: "held" | "skipped" | "abandoned";
  reason?: string;
}

// Fields an active and an ended call record share. Times are ISO 8601 texts.
export interface CallRecordBase {
  callId: string;
  direction: CallDirection;
  remote: string;
  displayName?: string;
  startedAt: string;
  connectedAt?: string;
  provider?: string;
  providerCallId?: string;
  routedCallKey?: string;
  queueLeg?: true;
  telnyxCallControlId?: string;
  telnyxRtcCallId?: string;
  audioPath?: "connecting" | "open";
  firstWordHold?: FirstWordHoldOutcome;
  transferId?: string;
  monitorId?: string;
  // The call could open no microphone or speaker: the far end hears a test tone and nothing is
  // played (the desktop's native core says so when it falls back).
  audioUnavailable?: true;
}

export interface ActiveCall extends CallRecordBase {
  status: ActiveCallStatus;
  muted: boolean;
  heldAt?: string;
  // No audio has come from the far end for a while (the desktop's native core says so).
  remoteAudioLost?: true;
  // The last keypad key the far end refused: it was not sent.
  keyNotSent?: string;
  // The other side put the call on hold: it hears nothing from us until it resumes.
  heldByRemote?: true;
}

export interface EndedCall extends CallRecordBase {
  status: "ended";
  reason: EndReason;
  cause?: CallEndCause;
  endedAt: string;
}

export type TelephonyCallState = { status: "idle" } | ActiveCall | EndedCall;

export const IDLE_CALL: TelephonyCallState = Object.freeze({ status: "idle" }) as TelephonyCallState;
export const UNREGISTERED: TelephonyRegistrationState = Object.freeze({
  status: "unregistered",
}) as TelephonyRegistrationState;

export function isActiveCall(call: TelephonyCallState): call is ActiveCall {
  return call.status !== "idle" && call.status !== "ended";
}

export interface WebRtcCredentials {
  loginToken: string;
  expiresAt?: string | null;
  callerNumber?: string | null;
}

export type Unsubscribe = () => void;

// What the application tells the WebRTC phone about the first-word hold.
export interface FirstWordHooks {
  // The account's feature, as last read.
  enabled(): boolean;
  // The caller can hear the user now (the connect tone).
  onReleased(): void;
}

// Whether an adapter can carry out one of the features that not every adapter has, and the
// feature's controls when it can. Screens ask this, never the mode: an unavailable feature is shown
// disabled with its one-line reason.
export type Capability<Control = unknown> =
  | ({ readonly available: true } & Control)
  | { readonly available: false; readonly reason: string };

// Transfer (WebRTC phone only): the application arms the adapter for the consult leg.
export interface TransferLegs {
  armTransfer(arming: TransferArming): void;
  disarmTransfer(): void;
}

// Listen-only monitoring (WebRTC phone only).
export interface MonitorLegs {
  primeMonitorAudio(): Promise<void>;
  setMonitorRequestPending(pending: boolean): void;
  // Answers the id of a call that already arrived as this monitor's leg, or null.
  armMonitor(arming: MonitorArming): string | null;
  disarmMonitor(): void;
}

export interface FirstWordHoldLink {
  setFirstWordHooks(hooks: FirstWordHooks | null): void;
}

// The line's settings from the back-end, for adapters that register with them.
export interface LineConfiguration {
  configureLine(config: LineConfig): Promise<void>;
}

// The WebRTC login token and the caller number it places calls with.
export interface WebRtcLogin {
  configureCredentials(credentials: WebRtcCredentials): void;
  setCallerNumber(number: string | null): void;
}

export interface TelephonyCapabilities {
  // Handing the current call to someone else (Transfer now, Talk first).
  readonly transfer: Capability<TransferLegs>;
  // A supervisor listening to a queue call unheard.
  readonly monitor: Capability<MonitorLegs>;
  readonly firstWordHold: Capability<FirstWordHoldLink>;
  readonly lineConfig: Capability<LineConfiguration>;
  readonly webRtcLogin: Capability<WebRtcLogin>;
}

export const TRANSFER_NEEDS_BROWSER_PHONE = "Transfer needs the browser phone.";
export const LISTEN_NEEDS_BROWSER_PHONE = "Listening is available with the browser WebRTC phone.";

// The reason of a capability that no screen offers for such an adapter (so never shown).
export const NOT_OFFERED: Capability<never> = Object.freeze({ available: false, reason: "not offered by this phone" });

// What an adapter without the webview's call legs offers: neither transfer nor listening, since
// the back-end's consult and monitor legs ring the browser phone.
export const NO_LEG_CAPABILITIES: Pick<TelephonyCapabilities, "transfer" | "monitor"> = Object.freeze({
  transfer: Object.freeze({ available: false, reason: TRANSFER_NEEDS_BROWSER_PHONE }),
  monitor: Object.freeze({ available: false, reason: LISTEN_NEEDS_BROWSER_PHONE }),
});

// The operations every adapter offers; what only some offer is in `capabilities`.
export interface TelephonyAdapter {
  readonly mode: TelephonyMode;
  readonly capabilities: TelephonyCapabilities;
  register(): Promise<void>;
  unregister(): Promise<void>;
  placeCall(number: string): Promise<void>;
  accept(): Promise<void>;
  hangup(): Promise<void>;
  setMuted(muted: boolean): Promise<void>;
  setHeld(held: boolean): Promise<void>;
  sendDtmf(digits: string): Promise<void>;
  // The listener is called at once with the current record and on every change.
  onRegistrationState(listener: (state: TelephonyRegistrationState) => void): Unsubscribe;
  onCallState(listener: (state: TelephonyCallState) => void): Unsubscribe;
  // Calls refused as busy because another was being set up or in progress: they never rang and
  // never were the current call, so each comes once, already ended (adapters that refuse none
  // leave this out).
  onMissedCall?(listener: (call: EndedCall) => void): Unsubscribe;
}

export type TelephonyMode = "telnyx-websocket" | "qt-core" | "native-ios" | "stub";
