import type { Page } from "playwright-core";

// Helpers of the first-word hold's tests: a microphone that is silent until the test speaks a tone
// into it, the hold's window events, and what the far end heard over time.

// Installed before the page's scripts: every microphone the page opens is one Web Audio source,
// silent (exact zeros) except for the tones window.__velmaraTestMic.say() schedules.
export const SPEAKING_MICROPHONE = `(() => {
  let context = null;
  let oscillator = null;
  let gain = null;
  let destination = null;
  const ensure = () => {
    if (context) return;
    context = new AudioContext();
    destination = context.createMediaStreamDestination();
    gain = context.createGain();
    gain.gain.value = 0;
    oscillator = context.createOscillator();
    oscillator.connect(gain).connect(destination);
    oscillator.start();
  };
  navigator.mediaDevices.getUserMedia = async () => {
    ensure();
    await context.resume();
    return new MediaStream([destination.stream.getAudioTracks()[0].clone()]);
  };
  window.__velmaraTestMic = {
    // [{hz, ms}] one after another, each followed by gapMs of silence; resolves with their start
    // and end times (Date.now()).
    say(tones, gapMs) {
      ensure();
      const base = context.currentTime + 0.02;
      const start = Date.now() + 20;
      const spans = [];
      let t = 0;
      for (const tone of tones) {
        oscillator.frequency.setValueAtTime(tone.hz, base + t / 1000);
        gain.gain.setValueAtTime(0.3, base + t / 1000);
        gain.gain.setValueAtTime(0, base + (t + tone.ms) / 1000);
        spans.push({ hz: tone.hz, from: start + t, to: start + t + tone.ms });
        t += tone.ms + gapMs;
      }
      return spans;
    },
  };
})();`;

// Installed before the page's scripts: the hold's "velmara:first-word" events, with their times.
export const FIRST_WORD_EVENTS = `(() => {
  window.__firstWordEvents = [];
  window.addEventListener("velmara:first-word", (event) => window.__firstWordEvents.push({ at: Date.now(), ...event.detail }));
})();`;

// Installed after SPEAKING_MICROPHONE and FIRST_WORD_EVENTS, with the far end's media held back:
// inside the page (no round trip to the test can delay it), once the microphone feeds the hold it
// says two tones, then, when they are over and the call is connected, notes the call record and
// lets the far end's media start. The test reads window.__firstWordScript.
export const FIRST_WORDS_THEN_MEDIA = `(() => {
  const until = (check) => new Promise((resolve) => { const tick = () => (check() ? resolve() : setTimeout(tick, 5)); tick(); });
  let started = false;
  window.addEventListener("velmara:first-word", async (event) => {
    if (event.detail.phase !== "hold" || started) return;
    started = true;
    const telephony = window.__velmaraTelephony;
    await until(() => telephony.adapter.capabilities.firstWordHold.current !== null);
    const spoken = window.__velmaraTestMic.say([{ hz: 1500, ms: 250 }, { hz: 2500, ms: 250 }], 100);
    await until(() => Date.now() > spoken[1].to + 50 && telephony.controller.getState().call.status === "connected");
    const record = JSON.parse(JSON.stringify(telephony.controller.getState().call));
    window.__velmaraFakeProvider.startMedia();
    window.__firstWordScript = { spoken, record, mediaAt: Date.now() };
  });
})();`;

export interface FirstWordEvent {
  at: number;
  phase: "hold" | "release" | "capped" | "drained";
  frames: number;
  peakDelayMs: number;
  drainMs: number;
  dropped: number;
  reason?: string;
}

export interface ToneSpan {
  hz: number;
  from: number;
  to: number;
}

export interface HeardMoment {
  at: number;
  dominantHz: number;
  levelDb: number;
}

export function firstWordEvents(page: Page): Promise<FirstWordEvent[]> {
  return page.evaluate(() => (window as unknown as { __firstWordEvents: FirstWordEvent[] }).__firstWordEvents);
}

export async function waitForPhase(page: Page, phase: FirstWordEvent["phase"], timeout = 10_000): Promise<FirstWordEvent> {
  await page.waitForFunction(
    (wanted) => (window as unknown as { __firstWordEvents: Array<{ phase: string }> }).__firstWordEvents.some((e) => e.phase === wanted),
    phase,
    { timeout },
  );
  return (await firstWordEvents(page)).find((event) => event.phase === phase)!;
}

export function say(page: Page, tones: Array<{ hz: number; ms: number }>, gapMs = 150): Promise<ToneSpan[]> {
  return page.evaluate(
    ([list, gap]) => (window as unknown as { __velmaraTestMic: { say(t: unknown, g: number): ToneSpan[] } }).__velmaraTestMic.say(list, gap),
    [tones, gapMs] as const,
  );
}

export function farEndHeard(page: Page): Promise<HeardMoment[]> {
  return page.evaluate(() => (window as unknown as { __velmaraFakeProvider: { farEndHeard(): HeardMoment[] } }).__velmaraFakeProvider.farEndHeard());
}

// When the far end first heard each pitch (within 30 Hz), or null.
export function firstHeard(heard: HeardMoment[], hz: number): number | null {
  return heard.find((moment) => Math.abs(moment.dominantHz - hz) < 30)?.at ?? null;
}

// The page's current call record (ended calls stay until the next one).
export function callRecord(page: Page): Promise<Record<string, unknown>> {
  return page.evaluate(
    () => (window as unknown as { __velmaraTelephony: { controller: { getState(): { call: Record<string, unknown> } } } }).__velmaraTelephony.controller.getState().call,
  );
}

// The call's audio sender's track, and the page's open microphone's track.
export function senderAndMicrophone(page: Page): Promise<{ sender: string | null; microphone: string | null }> {
  return page.evaluate(() => {
    const w = window as unknown as {
      __velmaraFakeProvider: { client: { calls: Array<{ peerConnection: RTCPeerConnection | null }> } };
      __velmaraTelephony: { audio: { microphoneStream(): MediaStream | null } };
    };
    const pc = w.__velmaraFakeProvider.client.calls.at(-1)?.peerConnection ?? null;
    const sender = pc?.getSenders().find((s) => !s.track || s.track.kind === "audio");
    return {
      sender: sender?.track?.id ?? null,
      microphone: w.__velmaraTelephony.audio.microphoneStream()?.getAudioTracks()[0]?.id ?? null,
    };
  });
}
