// The back-end's own check of an uploaded greeting, written apart from the front-end's encoder so
// that each checks the other: a WAV file of 16-bit mono PCM at 16 kHz, 1 to 120 seconds long,
// with a canonical 44-byte header whose sizes agree with the file. And a measure of what it holds.

export const GREETING_RATE = 16_000;
const HEADER_BYTES = 44;

export interface GreetingAudio {
  dataBytes: number;
  samples: Int16Array;
  durationSeconds: number;
}

export type WavCheck = ({ ok: true } & GreetingAudio) | { ok: false; reason: string };

function ascii(bytes: Uint8Array, at: number, length: number): string {
  return String.fromCharCode(...bytes.subarray(at, at + length));
}

export function checkGreetingWav(bytes: Uint8Array): WavCheck {
  if (bytes.length < HEADER_BYTES) return { ok: false, reason: "shorter than a WAV header" };
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const expect: [boolean, string][] = [
    [ascii(bytes, 0, 4) === "RIFF", "no RIFF chunk"],
    [view.getUint32(4, true) === bytes.length - 8, "the RIFF size does not match the file"],
    [ascii(bytes, 8, 4) === "WAVE", "not a WAVE file"],
    [ascii(bytes, 12, 4) === "fmt " && view.getUint32(16, true) === 16, "no 16-byte fmt chunk first"],
    [view.getUint16(20, true) === 1, "not PCM"],
    [view.getUint16(22, true) === 1, "not one channel"],
    [view.getUint32(24, true) === GREETING_RATE, "not 16,000 samples a second"],
    [view.getUint32(28, true) === GREETING_RATE * 2 && view.getUint16(32, true) === 2, "byte rate or block size wrong"],
    [view.getUint16(34, true) === 16, "not 16 bits a sample"],
    [ascii(bytes, 36, 4) === "data", "no data chunk after fmt"],
    [view.getUint32(40, true) === bytes.length - HEADER_BYTES, "the data size does not match the file"],
    [(bytes.length - HEADER_BYTES) % 2 === 0, "half a sample at the end"],
  ];
  for (const [holds, reason] of expect) if (!holds) return { ok: false, reason };
  const dataBytes = bytes.length - HEADER_BYTES;
  const durationSeconds = dataBytes / 2 / GREETING_RATE;
  if (durationSeconds < 1 || durationSeconds > 120) return { ok: false, reason: "not 1 to 120 seconds long" };
  const samples = new Int16Array(dataBytes / 2);
  for (let i = 0; i < samples.length; i++) samples[i] = view.getInt16(HEADER_BYTES + i * 2, true);
  return { ok: true, dataBytes, samples, durationSeconds };
}

export interface ToneMeasure {
  // From the rising zero crossings (with hysteresis), for a tone; null when there are too few.
  frequencyHz: number | null;
  peak: number;
  rms: number;
}

export function measureTone(samples: Int16Array, rate = GREETING_RATE): ToneMeasure {
  let peak = 0;
  let squares = 0;
  for (const s of samples) {
    peak = Math.max(peak, Math.abs(s));
    squares += s * s;
  }
  const rms = samples.length === 0 ? 0 : Math.sqrt(squares / samples.length);
  // The median time between rising crossings: a gap or a glitch in the audio moves a few periods,
  // not the median.
  const threshold = peak * 0.1;
  let below = false;
  let previous = -1;
  const periods: number[] = [];
  for (let i = 1; i < samples.length; i++) {
    const s = samples[i] as number;
    if (s < -threshold) below = true;
    else if (below && s > threshold) {
      below = false;
      // Where the rise passed zero, between two samples.
      let j = i;
      while (j > 1 && (samples[j - 1] as number) > 0) j--;
      const a = samples[j - 1] as number;
      const b = samples[j] as number;
      const at = j - 1 + (b === a ? 0 : -a / (b - a));
      if (previous >= 0) periods.push(at - previous);
      previous = at;
    }
  }
  periods.sort((a, b) => a - b);
  const median = periods.length >= 3 ? (periods[Math.floor(periods.length / 2)] as number) : 0;
  const frequencyHz = median > 0 ? rate / median : null;
  return { frequencyHz, peak: peak / 32_768, rms: rms / 32_768 };
}
