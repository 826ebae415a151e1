// The one door to the provider's browser SDK: the rest of the application sees only the small
// client and call shapes below. The SDK itself loads on first use. End-to-end builds can put a
// fake SDK with the same shapes behind the door (see test-overrides.ts).

import { telephonyTestOverrides } from "../../telephony/test-overrides";

// The build setting itself (see ../build-settings.ts), so that the bundler drops the fake SDK from
// every other build.
declare const __VELMARA_E2E__: boolean;

export type ProviderEvent = "telnyx.ready" | "telnyx.error" | "telnyx.socket.error" | "telnyx.notification";

export interface ProviderClientOptions {
  loginToken?: string;
  login?: string;
  password?: string;
}

export interface ProviderCallOptions {
  destinationNumber: string;
  callerNumber?: string;
  localStream?: MediaStream;
}

export interface ProviderCustomHeader {
  name: string;
  value: string;
}

export interface ProviderCall {
  readonly id: string;
  readonly state: string;
  readonly direction: string;
  readonly options: {
    customHeaders?: ProviderCustomHeader[];
    remoteCallerNumber?: string;
    remoteCallerName?: string;
    callerNumber?: string;
    destinationNumber?: string;
    localStream?: MediaStream;
  };
  readonly telnyxIDs: { telnyxCallControlId?: string; telnyxSessionId?: string; telnyxLegId?: string };
  readonly cause?: string | null;
  readonly sipCode?: number | null;
  readonly sipReason?: string | null;
  readonly peerConnection: RTCPeerConnection | null;
  // Answers with the given microphone stream as the call's local stream.
  answer(options: { localStream: MediaStream }): Promise<void>;
  hangup(): Promise<void>;
  // Resolve true on success, false when the provider refused.
  hold(): Promise<boolean>;
  unhold(): Promise<boolean>;
  muteAudio(): void;
  unmuteAudio(): void;
  dtmf(digit: string): void;
}

export interface ProviderNotification {
  type: string;
  call?: ProviderCall;
}

export interface ProviderClient {
  on(event: ProviderEvent, handler: (payload: unknown) => void): void;
  off(event: ProviderEvent, handler: (payload: unknown) => void): void;
  connect(): Promise<void>;
  disconnect(): Promise<void>;
  newCall(options: ProviderCallOptions): ProviderCall;
  setRemoteElement(element: HTMLMediaElement): void;
}

export interface ProviderSdk {
  createClient(options: ProviderClientOptions): ProviderClient;
}

let loading: Promise<ProviderSdk> | null = null;

export function loadProviderSdk(): Promise<ProviderSdk> {
  loading ??= (async () => {
    // Only builds for end-to-end tests carry the fake SDK at all.
    const overrides = __VELMARA_E2E__ ? telephonyTestOverrides() : null;
    if (__VELMARA_E2E__ && overrides?.sdk === "fake") {
      const { fakeProviderSdk } = await import("./fake/fake-provider-sdk");
      return fakeProviderSdk();
    }
    const { telnyxProviderSdk } = await import("./telnyx-sdk");
    return telnyxProviderSdk(overrides);
  })();
  loading.catch(() => {
    loading = null;
  });
  return loading;
}
