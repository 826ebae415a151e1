import type { Page } from "playwright-core";
import { inject } from "vitest";
import { control } from "./app";

// Helpers of the calling tests: which adapter and provider SDK the page uses, the fake provider's
// test handle, microphones that can be unplugged, the line's settings, and what the back-end heard.

export interface TelephonyTestSettings {
  mode?: "telnyx-websocket" | "qt-core" | "stub";
  sdk?: "fake" | "telnyx";
  host?: string;
  iceServers?: Array<{ urls: string }>;
  callReports?: boolean;
}

// Installed before the page's scripts (src/phone/telephony/test-overrides.ts reads it).
export function telephonyInit(settings: TelephonyTestSettings): string {
  return `window.__VELMARA_TELEPHONY_TEST__ = ${JSON.stringify(settings)};`;
}

// WebRtcTelephony on the fake provider SDK: real WebRTC media against a far end in the page.
export const FAKE_PROVIDER = telephonyInit({ mode: "telnyx-websocket", sdk: "fake" });

// WebRtcTelephony on the provider's real SDK, connected to the development back-end's wire double.
export function realProviderInit(): string {
  const host = inject("providerWireUrl");
  if (!host) throw new Error("the development back-end runs no provider wire double");
  return telephonyInit({ mode: "telnyx-websocket", sdk: "telnyx", host: `${host}/`, iceServers: [], callReports: false });
}

export interface FakeCallInfo {
  id: string;
  direction: "inbound" | "outbound";
  state: string;
  destinationNumber: string | null;
  callerNumber: string | null;
  dtmf: string;
  sdkHangups: number;
  muted: boolean;
}

export interface Hearing {
  dominantHz: number;
  levelDb: number;
}

type Handle = Record<string, (...args: unknown[]) => unknown>;

// The fake provider SDK's test handle (window.__velmaraFakeProvider), once the line has loaded it.
export function fakeProvider(page: Page) {
  const call = <T>(method: string, ...args: unknown[]) =>
    page.evaluate(
      ([name, rest]) => {
        const handle = (window as unknown as { __velmaraFakeProvider: Handle }).__velmaraFakeProvider;
        return handle[name as string]!(...(rest as unknown[]));
      },
      [method, args] as const,
    ) as Promise<T>;
  return {
    connected: async () =>
      page.waitForFunction(() => (window as unknown as { __velmaraFakeProvider?: { connected(): boolean } }).__velmaraFakeProvider?.connected() === true, null, {
        timeout: 15_000,
      }),
    calls: () => call<FakeCallInfo[]>("calls"),
    lastCall: async () => (await call<FakeCallInfo[]>("calls")).at(-1),
    ringInbound: (from: string, options: { name?: string; headers?: Array<{ name: string; value: string }> } = {}) =>
      call<string>("ringInbound", from, options),
    ring: (state: "ringing" | "early" = "ringing") => call<void>("ring", undefined, state),
    answer: () => call<void>("answer"),
    // The far end hangs up the given call (by default the newest).
    hangup: (cause: { cause?: string; sipCode?: number; sipReason?: string } = {}, callId?: string) =>
      call<void>("hangup", callId, cause),
    failNextHold: () => call<void>("failNextHold"),
    delayMedia: (ms: number) => call<void>("delayMedia", ms),
    startMedia: () => call<void>("startMedia"),
    farEndHears: () => call<Hearing | null>("farEndHears"),
    nearEndHears: () => call<Hearing | null>("nearEndHears"),
    stats: () => call<{ bytesSent: number; bytesReceived: number }>("stats"),
  };
}

// Waits until the far end (or near end) hears the given pitch, within a few Hz.
export async function hearsPitch(listen: () => Promise<Hearing | null>, hz: number, timeout = 10_000): Promise<Hearing> {
  const until = Date.now() + timeout;
  let last: Hearing | null = null;
  while (Date.now() < until) {
    last = await listen();
    if (last && last.levelDb > -70 && Math.abs(last.dominantHz - hz) < 15) return last;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error(`never heard ${hz} Hz; last: ${JSON.stringify(last)}`);
}

// Microphones that a test can unplug: the named input leaves the device list, its open tracks end,
// and the page hears a device change; it stays unplugged when the page loads again. Installed
// before the page's scripts.
export const UNPLUGGABLE_MICROPHONES = `(() => {
  const media = navigator.mediaDevices;
  const enumerate = media.enumerateDevices.bind(media);
  const capture = media.getUserMedia.bind(media);
  const KEY = "velmara-test.unplugged-microphones";
  const unplugged = new Set(JSON.parse(sessionStorage.getItem(KEY) || "[]"));
  const open = [];
  const labelOf = async (id) => ((await enumerate()).find((d) => d.deviceId === id) || {}).label || "";
  media.enumerateDevices = async () => (await enumerate()).filter((d) => !unplugged.has(d.label));
  media.getUserMedia = async (constraints) => {
    const wanted = constraints && constraints.audio && constraints.audio.deviceId && constraints.audio.deviceId.exact;
    if (wanted && unplugged.has(await labelOf(wanted))) throw new DOMException("Requested device not found", "NotFoundError");
    const stream = await capture(constraints);
    for (const track of stream.getAudioTracks()) open.push(track);
    return stream;
  };
  window.__velmaraMicrophones = {
    unplug(label) {
      unplugged.add(label);
      sessionStorage.setItem(KEY, JSON.stringify([...unplugged]));
      for (const track of open) {
        if (track.label === label && track.readyState === "live") {
          track.stop();
          track.dispatchEvent(new Event("ended"));
        }
      }
      media.dispatchEvent(new Event("devicechange"));
    },
    openLabels: () => open.filter((t) => t.readyState === "live").map((t) => t.label),
  };
})();`;

export function unplugMicrophone(page: Page, label: string): Promise<void> {
  return page.evaluate((name) => (window as unknown as { __velmaraMicrophones: { unplug(n: string): void } }).__velmaraMicrophones.unplug(name), label);
}

export interface LineSettings {
  transport?: "ws" | "tls";
  wsProxyUrl?: string;
  domain?: string;
  secretRef?: string;
  webrtc?: boolean;
}

export function setLineSettings(workspaceId: string, settings: LineSettings) {
  return control("PUT", `/__test/workspaces/${encodeURIComponent(workspaceId)}/line-settings`, settings);
}

export interface RecordedRequest {
  method: string;
  path: string;
  status: number;
  body: unknown;
}

export async function requestsOf(userId: string, path: string): Promise<RecordedRequest[]> {
  const reply = await control<{ requests: RecordedRequest[] }>(
    "GET",
    `/__test/requests?userId=${encodeURIComponent(userId)}&path=${encodeURIComponent(path)}`,
  );
  return reply.requests;
}

// Listens to the page's call sounds (the telephony's shared audio context) and reports the
// strongest level at each frequency asked for while `during` runs.
export async function soundLevels(page: Page, frequencies: number[], during: () => Promise<void>, listenMs = 600): Promise<number[]> {
  await page.evaluate(() => {
    type Sounds = { sharedContext(): AudioContext; tap(node: AudioNode): () => void };
    const w = window as unknown as { __velmaraTelephony: { sounds: Sounds }; __toneProbe?: { analyser: AnalyserNode; peak: Float32Array; timer: number } };
    const sounds = w.__velmaraTelephony.sounds;
    const context = sounds.sharedContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 8192;
    analyser.smoothingTimeConstant = 0;
    sounds.tap(analyser);
    const peak = new Float32Array(analyser.frequencyBinCount).fill(-Infinity);
    const bins = new Float32Array(analyser.frequencyBinCount);
    const timer = window.setInterval(() => {
      analyser.getFloatFrequencyData(bins);
      for (let i = 0; i < bins.length; i += 1) if (bins[i]! > peak[i]!) peak[i] = bins[i]!;
    }, 10);
    w.__toneProbe = { analyser, peak, timer };
  });
  await during();
  await page.waitForTimeout(listenMs);
  return page.evaluate((wanted) => {
    const probe = (window as unknown as { __toneProbe: { analyser: AnalyserNode; peak: Float32Array; timer: number } }).__toneProbe;
    window.clearInterval(probe.timer);
    const binHz = probe.analyser.context.sampleRate / probe.analyser.fftSize;
    return wanted.map((hz) => {
      const at = Math.round(hz / binHz);
      return Math.max(probe.peak[at - 1] ?? -Infinity, probe.peak[at] ?? -Infinity, probe.peak[at + 1] ?? -Infinity);
    });
  }, frequencies);
}
