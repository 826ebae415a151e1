import { GREETING_SAMPLE_RATE, type Resample } from "./wav";

// The browser's decoders for a picked file: a new audio context for each file, closed afterwards.
export async function decodeAudioFile(file: Blob, win: Window & typeof globalThis = window): Promise<AudioBuffer> {
  const bytes = await file.arrayBuffer();
  const context = new win.AudioContext();
  try {
    return await context.decodeAudioData(bytes);
  } finally {
    void context.close().catch(() => undefined);
  }
}

// The rate conversion is the offline audio context's own resampler.
export const offlineResample: Resample = async (mono, fromRate, frames) => {
  const context = new OfflineAudioContext(1, Math.max(1, frames), GREETING_SAMPLE_RATE);
  const input = context.createBuffer(1, Math.max(1, mono.length), fromRate);
  input.getChannelData(0).set(mono);
  const source = context.createBufferSource();
  source.buffer = input;
  source.connect(context.destination);
  source.start();
  const rendered = await context.startRendering();
  return rendered.getChannelData(0);
};
