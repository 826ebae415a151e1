import { describe, expect, it, vi } from "vitest";
import { ApiError } from "@/shared/api/api-error";
import { type Captured, GreetingRecorder, RECORDER_TEXTS, type RecorderClock, type RecorderDeps } from "./greeting-recorder";
import { type AudioBufferLike, DURATION_TEXT, encodeWav, greetingDurationAllowed, mixDown, pcm16, prepareGreetingWav } from "./wav";

function buffer(seconds: number, rate: number, channels: Float32Array[] | number = 1): AudioBufferLike {
  const data = typeof channels === "number" ? Array.from({ length: channels }, () => new Float32Array(Math.round(seconds * rate))) : channels;
  return {
    sampleRate: rate,
    length: data[0]?.length ?? 0,
    duration: seconds,
    numberOfChannels: data.length,
    getChannelData: (i) => data[i] as Float32Array,
  };
}

// Stands in for the offline context: a nearest-sample rate change to the frames asked for.
const nearest = async (mono: Float32Array, fromRate: number, frames: number) =>
  Float32Array.from({ length: frames }, (_, i) => mono[Math.min(mono.length - 1, Math.floor((i * fromRate) / 16_000))] ?? 0);

describe("the greeting's WAV", () => {
  it("writes the 44-byte header of 16 kHz mono 16-bit PCM", () => {
    const wav = encodeWav(new Float32Array([0, 1, -1]));
    const view = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect(wav.length).toBe(50);
    expect([text(0), view.getUint32(4, true), text(8), text(12)]).toEqual(["RIFF", 42, "WAVE", "fmt "]);
    expect([view.getUint32(16, true), view.getUint16(20, true), view.getUint16(22, true)]).toEqual([16, 1, 1]);
    expect([view.getUint32(24, true), view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)]).toEqual([16_000, 32_000, 2, 16]);
    expect([text(36), view.getUint32(40, true)]).toEqual(["data", 6]);
    expect([view.getInt16(44, true), view.getInt16(46, true), view.getInt16(48, true)]).toEqual([0, 32_767, -32_768]);
  });

  it.each([
    [1, 32_767],
    [-1, -32_768],
    [1.7, 32_767],
    [-3, -32_768],
    [0.5, 16_384],
    [-0.5, -16_384],
    [0.25, 8_192],
    [0, 0],
    [Number.NaN, 0],
  ])("clips and scales %s to %s", (sample, value) => {
    expect(pcm16(sample)).toBe(value);
  });

  it.each([
    [0.5, false],
    [0.999, false],
    [1, true],
    [60, true],
    [120, true],
    [120.01, false],
    [121, false],
  ])("a greeting of %s s is allowed: %s", (seconds, allowed) => {
    expect(greetingDurationAllowed(seconds)).toBe(allowed);
  });

  it("averages the channels to one", () => {
    expect([...mixDown([new Float32Array([1, 0.5]), new Float32Array([0, -0.5])])]).toEqual([0.5, 0]);
  });

  it.each([
    ["a 44.1 kHz stereo file", 2.5, 44_100, 2, 40_000],
    ["a 48 kHz file", 1, 48_000, 1, 16_000],
    ["an 8 kHz file of 1.00003 s, rounded", 1.00003, 8_000, 1, 16_000],
    ["120 s exactly", 120, 16_000, 1, 1_920_000],
  ])("prepares %s as duration × 16,000 samples", async (_name, seconds, rate, channels, samples) => {
    const wav = await prepareGreetingWav(buffer(seconds, rate, channels), nearest);
    expect(wav.length).toBe(44 + samples * 2);
  });

  it.each([0.5, 121])("refuses %s s before converting anything", async (seconds) => {
    const resample = vi.fn(nearest);
    await expect(prepareGreetingWav(buffer(seconds, 8_000), resample)).rejects.toThrow(DURATION_TEXT);
    expect(resample).not.toHaveBeenCalled();
  });
});

function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map<number, { at: number; fn: () => void; every?: number }>();
  const clock: RecorderClock = {
    now: () => now,
    setInterval: (fn, ms) => (timers.set(next, { at: now + ms, fn, every: ms }), next++),
    clearInterval: (h) => void timers.delete(h as number),
    setTimeout: (fn, ms) => (timers.set(next, { at: now + ms, fn }), next++),
    clearTimeout: (h) => void timers.delete(h as number),
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = [...timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, timer] = due;
      now = timer.at;
      if (timer.every) timer.at += timer.every;
      else timers.delete(id);
      timer.fn();
    }
    now = end;
  };
  return { clock, advance, pending: () => timers.size };
}

function recorderWith(overrides: Partial<RecorderDeps> = {}) {
  const { clock, advance, pending } = fakeClock();
  let autoStop: () => void = () => undefined;
  let recordedSeconds = 3;
  const capture: Captured = {
    stop: vi.fn(async () => buffer(recordedSeconds, 48_000)),
    cancel: vi.fn(),
  };
  const deps: RecorderDeps = {
    startCapture: vi.fn(async (onAutoStop: () => void) => {
      autoStop = onAutoStop;
      return capture;
    }),
    decodeFile: vi.fn(async () => buffer(2, 44_100, 2)),
    prepare: (b) => prepareGreetingWav(b, nearest),
    upload: vi.fn(async () => undefined),
    reloadSettings: vi.fn(async () => undefined),
    clock,
    ...overrides,
  };
  const recorder = new GreetingRecorder(deps);
  return {
    recorder,
    deps,
    capture,
    advance,
    pending,
    autoStop: () => autoStop(),
    recordFor: (s: number) => (recordedSeconds = s),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the greeting recorder", () => {
  it("records, counts down, stops into a draft, and saves it", async () => {
    const { recorder, deps, advance } = recorderWith();
    await recorder.record();
    expect(recorder.getState()).toMatchObject({ phase: "recording", remaining: 120 });
    advance(2_750);
    expect(recorder.getState().remaining).toBe(118);
    await recorder.stop();
    const { draft, phase } = recorder.getState();
    expect(phase).toBe("idle");
    expect(draft?.seconds).toBe(3);
    expect(draft?.wav.length).toBe(44 + 96_000);
    // A draft blocks recording and picking a file until it is saved or discarded.
    await recorder.record();
    await recorder.upload(new Blob());
    expect(deps.startCapture).toHaveBeenCalledTimes(1);
    expect(deps.decodeFile).not.toHaveBeenCalled();
    await recorder.save();
    expect(deps.upload).toHaveBeenCalledWith(draft?.wav);
    expect(deps.reloadSettings).toHaveBeenCalled();
    expect(recorder.getState()).toMatchObject({ phase: "idle", draft: null, notice: "Greeting saved.", error: null });
  });

  it("stops by itself at 120 seconds with a 120-second draft", async () => {
    const { recorder, advance, recordFor, pending } = recorderWith();
    recordFor(120);
    await recorder.record();
    advance(120_000);
    await settle();
    expect(recorder.getState()).toMatchObject({ phase: "idle", remaining: 0 });
    expect(recorder.getState().draft?.seconds).toBe(120);
    expect(pending()).toBe(0);
  });

  it("stops when the capture reaches its own limit first", async () => {
    const { recorder, autoStop, capture } = recorderWith();
    await recorder.record();
    autoStop();
    await settle();
    expect(capture.stop).toHaveBeenCalledTimes(1);
    expect(recorder.getState().draft).not.toBeNull();
  });

  it("refuses a half-second recording and uploads nothing", async () => {
    const { recorder, deps, recordFor } = recorderWith();
    recordFor(0.5);
    await recorder.record();
    await recorder.stop();
    expect(recorder.getState()).toMatchObject({ phase: "idle", draft: null, error: DURATION_TEXT });
    await recorder.save();
    expect(deps.upload).not.toHaveBeenCalled();
  });

  it.each([
    ["denied microphone access", { startCapture: () => Promise.reject(new DOMException("no", "NotAllowedError")) }, RECORDER_TEXTS.denied],
    ["no microphone", { startCapture: () => Promise.reject(new DOMException("none", "NotFoundError")) }, RECORDER_TEXTS.noMicrophone],
    ["a capture error with its own text", { startCapture: () => Promise.reject(new Error("Microphone recording is unavailable. Use a secure browser or upload an audio file.")) }, "Microphone recording is unavailable. Use a secure browser or upload an audio file."],
    ["a thrown non-error", { startCapture: () => Promise.reject("broken") }, RECORDER_TEXTS.unprepared],
  ])("shows one text for %s", async (_name, overrides, text) => {
    const { recorder } = recorderWith(overrides as Partial<RecorderDeps>);
    await recorder.record();
    expect(recorder.getState()).toMatchObject({ phase: "idle", error: text });
  });

  it.each([
    ["refused audio", new ApiError(415, { error: "unsupported_audio" }), RECORDER_TEXTS.unsupportedAudio],
    ["any other API failure", new ApiError(500, { error: "internal" }), RECORDER_TEXTS.saveFailed],
  ])("keeps the preview when saving meets %s", async (_name, failure, text) => {
    const { recorder } = recorderWith({ upload: () => Promise.reject(failure) });
    await recorder.upload(new Blob());
    await recorder.save();
    expect(recorder.getState()).toMatchObject({ phase: "idle", error: text });
    expect(recorder.getState().draft).not.toBeNull();
  });

  it("says when the settings could not be read again after saving", async () => {
    const { recorder } = recorderWith({ reloadSettings: () => Promise.reject(new Error("offline")) });
    await recorder.upload(new Blob());
    await recorder.save();
    expect(recorder.getState()).toMatchObject({ phase: "idle", draft: null, notice: null, error: RECORDER_TEXTS.savedNotRefreshed });
  });

  it("drops the late result of a discarded or disabled operation", async () => {
    let decoded: (b: AudioBufferLike) => void = () => undefined;
    const { recorder } = recorderWith({ decodeFile: () => new Promise((resolve) => (decoded = resolve)) });
    const running = recorder.upload(new Blob());
    expect(recorder.getState().phase).toBe("processing");
    recorder.discard();
    decoded(buffer(2, 8_000));
    await running;
    expect(recorder.getState()).toMatchObject({ phase: "idle", draft: null });

    const { recorder: other, capture } = recorderWith();
    await other.record();
    other.setDisabled(true);
    expect(capture.cancel).toHaveBeenCalled();
    expect(other.getState()).toMatchObject({ phase: "idle", disabled: true });
    await other.record();
    expect(other.getState().phase).toBe("idle");
  });

  it("cancels a capture that started after the user gave up", async () => {
    let started: (c: Captured) => void = () => undefined;
    const late: Captured = { stop: vi.fn(), cancel: vi.fn() };
    const { recorder } = recorderWith({ startCapture: () => new Promise((resolve) => (started = resolve)) });
    const running = recorder.record();
    expect(recorder.getState().phase).toBe("requesting");
    recorder.discard();
    started(late);
    await running;
    expect(late.cancel).toHaveBeenCalled();
    expect(recorder.getState().phase).toBe("idle");
  });
});
