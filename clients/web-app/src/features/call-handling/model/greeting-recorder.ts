import { isApiError } from "@/shared/api/api-error";
import { type AudioBufferLike, GREETING_MAX_SECONDS, GREETING_SAMPLE_RATE, GreetingError, WAV_HEADER_BYTES } from "./wav";

// The greeting recorder of the call-handling screen: record with the microphone or pick a file,
// prepare a 16 kHz WAV to preview, save it. Every wait is tied to a generation: discarding,
// disabling or leaving the screen makes the result of a running operation count for nothing.

export type RecorderPhase = "idle" | "requesting" | "recording" | "processing" | "saving";

export interface GreetingDraft {
  wav: Uint8Array;
  seconds: number;
}

export interface RecorderState {
  phase: RecorderPhase;
  draft: GreetingDraft | null;
  remaining: number;
  error: string | null;
  notice: string | null;
  disabled: boolean;
}

export const RECORDER_TEXTS = {
  saved: "Greeting saved.",
  savedNotRefreshed: "Greeting saved, but settings could not be refreshed. Reload settings before making more changes.",
  denied: "Microphone access was denied. Allow microphone access in your browser or system settings, or upload an audio file.",
  noMicrophone: "No microphone was found. Connect one or upload an audio file.",
  unsupportedAudio: "This audio was not accepted. Record or choose another greeting.",
  saveFailed: "Greeting could not be saved. Your preview is kept; try again.",
  unprepared: "Audio could not be prepared. Try another file.",
  disabledHint: "Save or discard your settings changes before changing the greeting.",
  playFailed: "Unable to play the greeting. Try again.",
  removeFailed: "Unable to remove the greeting. Try again.",
} as const;

export const GREETING_FILE_TYPES = "audio/*,.wav,.mp3,.m4a,.ogg,.flac,.aac,.webm,.mp4";

export interface Captured {
  stop(): Promise<AudioBufferLike>;
  cancel(): void;
}

export interface RecorderClock {
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface RecorderDeps {
  // Starts the microphone; `onAutoStop` runs when capture reaches its limit by itself.
  startCapture(onAutoStop: () => void, cancelled: () => boolean): Promise<Captured>;
  decodeFile(file: Blob): Promise<AudioBufferLike>;
  // The duration rule, the mix-down, the rate conversion and the WAV bytes.
  prepare(buffer: AudioBufferLike): Promise<Uint8Array>;
  upload(wav: Uint8Array): Promise<void>;
  reloadSettings(): Promise<void>;
  clock?: RecorderClock;
}

const COUNTDOWN_MS = 250;

const realClock: RecorderClock = {
  now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

function errorName(error: unknown): string | undefined {
  return typeof error === "object" && error !== null && typeof (error as { name?: unknown }).name === "string"
    ? (error as { name: string }).name
    : undefined;
}

// The one text a failure shows.
export function recorderErrorText(error: unknown): string {
  const name = errorName(error);
  if (name === "NotAllowedError") return RECORDER_TEXTS.denied;
  if (name === "NotFoundError") return RECORDER_TEXTS.noMicrophone;
  if (isApiError(error)) return error.code === "unsupported_audio" ? RECORDER_TEXTS.unsupportedAudio : RECORDER_TEXTS.saveFailed;
  if (error instanceof GreetingError) return error.message;
  if (error instanceof Error && error.message) return error.message;
  return RECORDER_TEXTS.unprepared;
}

function isAbort(error: unknown): boolean {
  return errorName(error) === "AbortError";
}

export function wavSeconds(wav: Uint8Array): number {
  return (wav.length - WAV_HEADER_BYTES) / 2 / GREETING_SAMPLE_RATE;
}

export class GreetingRecorder {
  private state: RecorderState = { phase: "idle", draft: null, remaining: GREETING_MAX_SECONDS, error: null, notice: null, disabled: false };
  private readonly listeners = new Set<() => void>();
  private readonly clock: RecorderClock;
  private generation = 0;
  private capture: Captured | null = null;
  private countdown: unknown = null;
  private limit: unknown = null;

  constructor(private readonly deps: RecorderDeps) {
    this.clock = deps.clock ?? realClock;
  }

  getState = (): RecorderState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private get busy(): boolean {
    return this.state.phase !== "idle";
  }

  async record(): Promise<void> {
    if (this.state.disabled || this.busy || this.state.draft) return;
    const generation = ++this.generation;
    this.set({ phase: "requesting", error: null, notice: null });
    try {
      const capture = await this.deps.startCapture(
        () => void this.stop(),
        () => generation !== this.generation,
      );
      if (generation !== this.generation) {
        capture.cancel();
        return;
      }
      this.capture = capture;
      const started = this.clock.now();
      this.set({ phase: "recording", remaining: GREETING_MAX_SECONDS });
      this.countdown = this.clock.setInterval(() => {
        const elapsed = Math.floor((this.clock.now() - started) / 1000);
        this.set({ remaining: Math.max(0, GREETING_MAX_SECONDS - elapsed) });
      }, COUNTDOWN_MS);
      this.limit = this.clock.setTimeout(() => void this.stop(), GREETING_MAX_SECONDS * 1000);
    } catch (error) {
      this.fail(generation, error);
    }
  }

  async stop(): Promise<void> {
    const capture = this.capture;
    if (this.state.phase !== "recording" || !capture) return;
    const generation = this.generation;
    this.capture = null;
    this.stopTimers();
    this.set({ phase: "processing" });
    try {
      const buffer = await capture.stop();
      if (generation !== this.generation) return;
      await this.prepared(generation, buffer);
    } catch (error) {
      this.fail(generation, error);
    }
  }

  async upload(file: Blob): Promise<void> {
    if (this.state.disabled || this.busy || this.state.draft) return;
    const generation = ++this.generation;
    this.set({ phase: "processing", error: null, notice: null });
    try {
      const buffer = await this.deps.decodeFile(file);
      if (generation !== this.generation) return;
      await this.prepared(generation, buffer);
    } catch (error) {
      this.fail(generation, error);
    }
  }

  async save(): Promise<void> {
    const draft = this.state.draft;
    if (!draft || this.busy || this.state.disabled) return;
    const generation = ++this.generation;
    this.set({ phase: "saving", error: null, notice: null });
    try {
      await this.deps.upload(draft.wav);
    } catch (error) {
      // The preview stays for another try.
      this.fail(generation, error);
      return;
    }
    if (generation !== this.generation) return;
    this.set({ draft: null, notice: RECORDER_TEXTS.saved });
    try {
      await this.deps.reloadSettings();
      if (generation !== this.generation) return;
      this.set({ phase: "idle" });
    } catch {
      if (generation !== this.generation) return;
      this.set({ phase: "idle", notice: null, error: RECORDER_TEXTS.savedNotRefreshed });
    }
  }

  discard(): void {
    this.abort();
    this.set({ phase: "idle", draft: null, error: null, notice: null, remaining: GREETING_MAX_SECONDS });
  }

  // The screen has unsaved settings changes: whatever runs stops, nothing new starts.
  setDisabled(disabled: boolean): void {
    if (disabled === this.state.disabled) return;
    if (disabled) {
      this.abort();
      this.set({ disabled, phase: "idle", remaining: GREETING_MAX_SECONDS });
    } else {
      this.set({ disabled });
    }
  }

  // The screen goes away.
  dispose(): void {
    this.abort();
    if (this.state.phase !== "idle") this.set({ phase: "idle", remaining: GREETING_MAX_SECONDS });
  }

  private async prepared(generation: number, buffer: AudioBufferLike): Promise<void> {
    const wav = await this.deps.prepare(buffer);
    if (generation !== this.generation) return;
    this.set({ phase: "idle", draft: { wav, seconds: wavSeconds(wav) } });
  }

  private abort(): void {
    this.generation++;
    this.stopTimers();
    this.capture?.cancel();
    this.capture = null;
  }

  private stopTimers(): void {
    if (this.countdown !== null) this.clock.clearInterval(this.countdown);
    if (this.limit !== null) this.clock.clearTimeout(this.limit);
    this.countdown = null;
    this.limit = null;
  }

  private fail(generation: number, error: unknown): void {
    if (generation !== this.generation) return;
    this.stopTimers();
    this.capture?.cancel();
    this.capture = null;
    if (isAbort(error)) {
      this.set({ phase: "idle" });
      return;
    }
    this.set({ phase: "idle", error: recorderErrorText(error), remaining: GREETING_MAX_SECONDS });
  }

  private set(patch: Partial<RecorderState>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((listener) => listener());
  }
}
