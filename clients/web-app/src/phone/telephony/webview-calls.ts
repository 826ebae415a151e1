// The webview's own calls (the provider's WebRTC SDK, the call's microphone and speaker, the
// first-word hold's audio, call diagnostics): the one module through which the page reaches them.
// Builds whose calls run elsewhere (the desktop's native core) take no-webview-calls.ts in its
// place (vite.config.ts), so they carry none of this code.

import { appVersionText } from "@/shared/brand/build-info";
import { detectDesktopShell } from "@/shared/desktop/shell";
import { CallAudioDevices } from "../call-audio/call-audio-devices";
import type { DesktopOs } from "../call-audio/microphone-error";
import { callDiagnosticsStarter } from "../call-diagnostics/diagnostics-starter";
import { FirstWordAudio } from "../first-word-hold/first-word-audio";
import { loadProviderSdk } from "../webrtc/provider/load-provider-sdk";
import { WebRtcTelephony } from "../webrtc/webrtc-telephony";
import type { TelephonyAdapter } from "./types";

export interface WebviewCallsOptions {
  win: Window;
  os: DesktopOs;
  storage: Storage | null;
  onSaveFailed?(error: unknown): void;
}

export interface WebviewCalls {
  adapter: TelephonyAdapter;
  audio: CallAudioDevices;
  firstWord: FirstWordAudio;
}

export function createWebviewCalls({ win, os, storage, onSaveFailed }: WebviewCallsOptions): WebviewCalls {
  const audio = new CallAudioDevices({ mediaDevices: win.navigator.mediaDevices, storage, os });
  const firstWord = new FirstWordAudio({ events: win });
  const adapter = new WebRtcTelephony({
    firstWord,
    diagnostics: callDiagnosticsStarter({
      win,
      storage,
      desktopShell: detectDesktopShell(win),
      appVersion: appVersionText(),
      onSaveFailed,
    }),
    loadSdk: loadProviderSdk,
    audio,
    document: win.document,
  });
  return { adapter, audio, firstWord };
}
