// The provider's real SDK behind the port's shapes. Only this file imports it.

import { TelnyxRTC } from "@telnyx/webrtc";
import type {
  ProviderCall,
  ProviderCallOptions,
  ProviderClient,
  ProviderClientOptions,
  ProviderEvent,
  ProviderSdk,
} from "./provider-port";
import type { TelephonyTestOverrides } from "../../telephony/test-overrides";

type SdkCall = ReturnType<TelnyxRTC["newCall"]>;

const callPorts = new WeakMap<object, ProviderCall>();

function callPort(call: SdkCall): ProviderCall {
  const existing = callPorts.get(call);
  if (existing) return existing;
  const port: ProviderCall = {
    get id() {
      return call.id;
    },
    get state() {
      return call.state;
    },
    get direction() {
      return String(call.direction);
    },
    get options() {
      return call.options as ProviderCall["options"];
    },
    get telnyxIDs() {
      return call.telnyxIDs;
    },
    get cause() {
      return call.cause;
    },
    get sipCode() {
      return call.sipCode;
    },
    get sipReason() {
      return call.sipReason;
    },
    get peerConnection() {
      return call.peer?.instance ?? null;
    },
    answer: ({ localStream }) => {
      call.options.localStream = localStream;
      return call.answer();
    },
    hangup: () => call.hangup(),
    hold: async () => (await call.hold()) !== false,
    unhold: async () => (await call.unhold()) !== false,
    muteAudio: () => call.muteAudio(),
    unmuteAudio: () => call.unmuteAudio(),
    dtmf: (digit) => call.dtmf(digit),
  };
  callPorts.set(call, port);
  return port;
}

class TelnyxClientPort implements ProviderClient {
  private readonly wrapped = new Map<(payload: unknown) => void, (payload: unknown) => void>();

  constructor(private readonly rtc: TelnyxRTC) {}

  on(event: ProviderEvent, handler: (payload: unknown) => void): void {
    const wrapper =
      event === "telnyx.notification"
        ? (payload: unknown) => {
            const notification = payload as { type?: string; call?: SdkCall };
            handler({ ...notification, call: notification.call ? callPort(notification.call) : undefined });
          }
        : handler;
    this.wrapped.set(handler, wrapper);
    this.rtc.on(event, wrapper);
  }

  off(event: ProviderEvent, handler: (payload: unknown) => void): void {
    const wrapper = this.wrapped.get(handler);
    if (!wrapper) return;
    this.wrapped.delete(handler);
    this.rtc.off(event, wrapper);
  }

  connect(): Promise<void> {
    return this.rtc.connect();
  }

  disconnect(): Promise<void> {
    return this.rtc.disconnect();
  }

  newCall(options: ProviderCallOptions): ProviderCall {
    return callPort(this.rtc.newCall(options) as SdkCall);
  }

  setRemoteElement(element: HTMLMediaElement): void {
    this.rtc.remoteElement = element;
  }
}

export function telnyxProviderSdk(overrides: TelephonyTestOverrides | null): ProviderSdk {
  return {
    createClient(options: ProviderClientOptions): ProviderClient {
      const host = overrides?.host;
      const credentials = options.loginToken
        ? { login_token: options.loginToken }
        : { login: options.login, password: options.password };
      const rtc = new TelnyxRTC({
        ...credentials,
        trickleIce: true,
        ...(overrides?.iceServers ? { iceServers: overrides.iceServers } : {}),
        ...(overrides?.callReports === false ? { enableCallReports: false } : {}),
        ...(host ? ({ host } as object) : {}),
      });
      return new TelnyxClientPort(rtc);
    },
  };
}
