// Greetings are stored as WAV: one channel, 16,000 Hz, 16-bit signed little-endian PCM, behind a
// 44-byte header.

export const GREETING_SAMPLE_RATE = 16_000;
export const WAV_HEADER_BYTES = 44;
export const GREETING_MIN_SECONDS = 1;
export const GREETING_MAX_SECONDS = 120;
export const WAV_MEDIA_TYPE = "audio/wav";

export const DURATION_TEXT = "Greetings must be 1-120 seconds.";

// A failure whose message is the text the user sees.
export class GreetingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "GreetingError";
  }
}

export function greetingDurationAllowed(seconds: number): boolean {
  return seconds >= GREETING_MIN_SECONDS && seconds <= GREETING_MAX_SECONDS;
}

export function checkGreetingDuration(seconds: number): void {
  if (!greetingDurationAllowed(seconds)) throw new GreetingError(DURATION_TEXT);
}

// A float sample as 16-bit PCM: clamped to -1..1, scaled by 32,768 below zero and 32,767 above.
export function pcm16(sample: number): number {
  const clamped = Number.isNaN(sample) ? 0 : Math.max(-1, Math.min(1, sample));
  return Math.round(clamped < 0 ? clamped * 32_768 : clamped * 32_767);
}

// Every channel divided by the number of channels, summed.
export function mixDown(channels: readonly Float32Array[]): Float32Array {
  const first = channels[0];
  if (!first) return new Float32Array(0);
  if (channels.length === 1) return first;
  const out = new Float32Array(first.length);
  for (const channel of channels) {
    for (let i = 0; i < out.length; i++) out[i] = (out[i] as number) + (channel[i] ?? 0) / channels.length;
  }
  return out;
}

export function encodeWav(samples: Float32Array, sampleRate = GREETING_SAMPLE_RATE): Uint8Array<ArrayBuffer> {
  const dataBytes = samples.length * 2;
  const bytes = new Uint8Array(WAV_HEADER_BYTES + dataBytes);
  const view = new DataView(bytes.buffer);
  const text = (offset: number, value: string) => {
    for (let i = 0; i < value.length; i++) view.setUint8(offset + i, value.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, bytes.length - 8, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // one channel
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, dataBytes, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(WAV_HEADER_BYTES + i * 2, pcm16(samples[i] as number), true);
  return bytes;
}

// The part of an AudioBuffer the preparation reads (a real one, or a test's).
export interface AudioBufferLike {
  readonly sampleRate: number;
  readonly length: number;
  readonly duration: number;
  readonly numberOfChannels: number;
  getChannelData(channel: number): Float32Array;
}

// Renders one channel at a new rate; the browser's offline audio context does it in the page.
export type Resample = (mono: Float32Array, fromRate: number, frames: number) => Promise<Float32Array>;

// Any decoded or captured buffer as the greeting's WAV bytes, under the duration rule.
export async function prepareGreetingWav(buffer: AudioBufferLike, resample: Resample): Promise<Uint8Array<ArrayBuffer>> {
  checkGreetingDuration(buffer.duration);
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, i) => buffer.getChannelData(i));
  const mono = mixDown(channels);
  const frames = Math.round(buffer.duration * GREETING_SAMPLE_RATE);
  const rendered = await resample(mono, buffer.sampleRate, frames);
  checkGreetingDuration(rendered.length / GREETING_SAMPLE_RATE);
  return encodeWav(rendered);
}
