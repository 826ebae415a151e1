// Plays the call sounds with Web Audio: keypad, end-of-call and connect tones on one shared
// context, the ringtone on a context of its own routed to the chosen speaker. The shared context
// goes quiet (suspended) a few seconds after its last sound: a running context keeps the webview's
// audio process alive for good.

import {
  CONNECT_TONE,
  END_OF_CALL_TONE,
  type GainPoint,
  RINGTONE,
  type ToneSpec,
  keypadTone,
  ringtoneEnvelope,
  ringtoneLengthS,
  toneEnvelope,
} from "./tones";
import { type Clock, systemClock } from "@/shared/time/clock";

type AudioContextFactory = () => AudioContext;

// How long the shared context stays ready after its last sound ends.
export const QUIET_AFTER_MS = 5_000;

function applyEnvelope(param: AudioParam, points: GainPoint[]): void {
  for (const point of points) {
    if (point.ramp) param.linearRampToValueAtTime(point.value, point.time);
    else param.setValueAtTime(point.value, point.time);
  }
}

export class CallSounds {
  private context: AudioContext | null = null;
  private ringtone: { stop(): void } | null = null;
  // Where tones go besides the speakers; tests listen there, and the context stays on meanwhile.
  private readonly taps = new Set<AudioNode>();
  private quietTimer: unknown = null;

  constructor(
    private readonly createContext: AudioContextFactory = () => new AudioContext(),
    private readonly clock: Clock = systemClock,
  ) {}

  // The first pointer or key press anywhere creates the shared context, so later sounds may play.
  unlockOnFirstGesture(target: Pick<Window, "addEventListener" | "removeEventListener">): void {
    const unlock = () => {
      target.removeEventListener("pointerdown", unlock, true);
      target.removeEventListener("keydown", unlock, true);
      this.sharedContext();
    };
    target.addEventListener("pointerdown", unlock, { capture: true, passive: true });
    target.addEventListener("keydown", unlock, { capture: true, passive: true });
  }

  sharedContext(): AudioContext | null {
    try {
      this.context ??= this.createContext();
    } catch {
      return null;
    }
    if (this.context.state === "suspended") void this.context.resume().catch(() => {});
    this.quietAfter(0);
    return this.context;
  }

  tap(node: AudioNode): () => void {
    this.taps.add(node);
    return () => {
      this.taps.delete(node);
      this.quietAfter(0);
    };
  }

  // Suspends the shared context once `soundMs` of sound and the quiet time have passed, unless a
  // sound or a tap came meanwhile.
  private quietAfter(soundMs: number): void {
    if (this.quietTimer !== null) this.clock.clearTimeout(this.quietTimer);
    this.quietTimer = this.clock.setTimeout(() => {
      this.quietTimer = null;
      if (this.taps.size > 0 || this.context?.state !== "running") return;
      void this.context.suspend().catch(() => {});
    }, soundMs + QUIET_AFTER_MS);
  }

  playKeypad(key: string): void {
    this.play(keypadTone(key));
  }

  playEndOfCall(): void {
    this.play(END_OF_CALL_TONE);
  }

  playConnect(): void {
    this.play(CONNECT_TONE);
  }

  play(tones: ToneSpec[]): void {
    if (tones.length === 0) return;
    const context = this.sharedContext();
    if (!context) return;
    const now = context.currentTime;
    this.quietAfter(Math.max(...tones.map((tone) => tone.startMs + tone.durationMs)));
    for (const tone of tones) {
      const start = now + tone.startMs / 1000;
      const duration = tone.durationMs / 1000;
      const gain = context.createGain();
      applyEnvelope(gain.gain, toneEnvelope(start, duration, tone.level));
      gain.connect(context.destination);
      this.taps.forEach((tap) => {
        if (tap.context === context) gain.connect(tap);
      });
      for (const frequency of tone.frequencies) {
        const oscillator = context.createOscillator();
        oscillator.frequency.value = frequency;
        oscillator.connect(gain);
        oscillator.start(start);
        oscillator.stop(start + duration);
        oscillator.onended = () => oscillator.disconnect();
      }
    }
  }

  get ringing(): boolean {
    return this.ringtone !== null;
  }

  // Rings until stopRinging; outputDeviceId routes it to that speaker (null: the default).
  startRinging(outputDeviceId: string | null): void {
    this.stopRinging();
    let context: AudioContext;
    try {
      context = this.createContext();
    } catch {
      return;
    }
    const start = context.currentTime + RINGTONE.leadMs / 1000;
    const gain = context.createGain();
    applyEnvelope(gain.gain, ringtoneEnvelope(start));
    let element: (HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> }) | null = null;
    if (outputDeviceId && typeof document !== "undefined") {
      // A context cannot pick its speaker here; an audio element can.
      const destination = context.createMediaStreamDestination();
      gain.connect(destination);
      element = document.createElement("audio");
      element.srcObject = destination.stream;
      void element.setSinkId?.(outputDeviceId).catch(() => {});
      void element.play().catch(() => {});
    } else {
      gain.connect(context.destination);
    }
    const oscillators = RINGTONE.frequencies.map((frequency) => {
      const oscillator = context.createOscillator();
      oscillator.frequency.value = frequency;
      oscillator.connect(gain);
      oscillator.start(start);
      oscillator.stop(start + ringtoneLengthS());
      return oscillator;
    });
    if (context.state === "suspended") void context.resume().catch(() => {});
    this.ringtone = {
      stop: () => {
        oscillators.forEach((oscillator) => {
          try {
            oscillator.stop();
          } catch {
            // Already stopped.
          }
          oscillator.disconnect();
        });
        gain.disconnect();
        if (element) {
          element.pause();
          element.srcObject = null;
        }
        void context.close().catch(() => {});
      },
    };
  }

  stopRinging(): void {
    this.ringtone?.stop();
    this.ringtone = null;
  }
}

export const RINGTONE_SETTING_KEY = "velmara.web-app.ringtone.v1";
export const CONNECT_TONE_SETTING_KEY = "velmara.web-app.connect-tone.v1";

// Anything but "false" means on.
export function readSoundSetting(storage: Pick<Storage, "getItem"> | null, key: string): boolean {
  try {
    return storage?.getItem(key) !== "false";
  } catch {
    return true;
  }
}

export function writeSoundSetting(storage: Pick<Storage, "setItem"> | null, key: string, on: boolean): void {
  try {
    storage?.setItem(key, on ? "true" : "false");
  } catch {
    // Kept for this session only.
  }
}
