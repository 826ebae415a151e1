// The telephony of one page: the adapter of the build's mode, line start-up, the call rules, and
// (in the webview mode) the call's microphone and speaker. Created once at start.

import type { HttpClient } from "@/shared/api/http-client";
import type { CallAudioDevices } from "../call-audio/call-audio-devices";
import { CallSounds } from "../call-audio/call-sounds";
import type { DesktopOs } from "../call-audio/microphone-error";
import { invoke, listen } from "@/shared/desktop/bridge";
import type { FirstWordAudio } from "../first-word-hold/first-word-audio";
import { CallController } from "./call-controller";
import { LineStartup } from "./line-startup";
import { NATIVE_CORE_MODE, NativeCoreTelephony } from "../native-core/native-core-adapter";
import { BUILD_HAS_NATIVE_CORE_CALLS, BUILD_HAS_STUB_CALLS, BUILD_HAS_WEBVIEW_CALLS } from "./build-settings";
import { StubTelephony } from "./stub-adapter";
import type { TelephonyAdapter, TelephonyMode } from "./types";
import { createWebviewCalls } from "@/phone/telephony/webview-calls";

export interface TelephonyRuntime {
  mode: TelephonyMode;
  adapter: TelephonyAdapter;
  line: LineStartup;
  controller: CallController;
  // The webview's own microphone and speaker; null where calls run elsewhere.
  audio: CallAudioDevices | null;
  sounds: CallSounds;
  // The first-word hold's shared audio, in the webview mode only.
  firstWord: FirstWordAudio | null;
}

export interface TelephonyRuntimeOptions {
  mode: TelephonyMode;
  http: HttpClient;
  os: DesktopOs;
  win: Window;
  storage: Storage | null;
  /** A diagnostics save the program could not write. */
  onSaveFailed?(error: unknown): void;
  wrapUpRequired?: () => boolean;
}

function seatPath(seatId: string, rest: string): string {
  return `/provisioning/lines/${encodeURIComponent(seatId)}/${rest}`;
}

export function createTelephonyRuntime(options: TelephonyRuntimeOptions): TelephonyRuntime {
  const { mode, http, win } = options;
  const sounds = new CallSounds();
  let audio: CallAudioDevices | null = null;
  let firstWord: FirstWordAudio | null = null;
  let adapter: TelephonyAdapter;
  if (BUILD_HAS_WEBVIEW_CALLS && mode === "telnyx-websocket") {
    ({ adapter, audio, firstWord } = createWebviewCalls({ win, os: options.os, storage: options.storage, onSaveFailed: options.onSaveFailed }));
  } else if (BUILD_HAS_NATIVE_CORE_CALLS && mode === NATIVE_CORE_MODE) {
    adapter = new NativeCoreTelephony({
      invoke: (name, args) => invoke(name, args, win),
      listen: (event, callback) => listen(event, callback, win),
    });
  } else if (BUILD_HAS_STUB_CALLS) {
    adapter = new StubTelephony();
  } else {
    // A build for one mode only runs in that mode (telephonyMode).
    throw new Error(`this build places no calls in the ${mode} mode`);
  }
  const line = new LineStartup({
    adapter,
    api: {
      seats: () => http.request("/provisioning/seats"),
      lineConfig: (seatId) => http.request(seatPath(seatId, "config")),
      webrtcToken: (seatId) => http.request(seatPath(seatId, "webrtc-token"), { method: "POST", body: {} }),
    },
    onNetworkBack: (listener) => {
      win.addEventListener("online", listener);
      return () => win.removeEventListener("online", listener);
    },
  });
  const controller = new CallController({ adapter, line, wrapUpRequired: options.wrapUpRequired });
  return { mode, adapter, line, controller, audio, sounds, firstWord };
}
