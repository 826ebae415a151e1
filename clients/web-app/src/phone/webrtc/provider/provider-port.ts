// The one door to the provider's browser SDK: the rest of the application sees only the small
// client and call shapes below. The SDK itself loads on first use (load-provider-sdk.ts).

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
