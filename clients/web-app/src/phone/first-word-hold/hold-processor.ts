// The first-word hold's rules for one render quantum, with no Web Audio in them: the audio worklet
// (first-word-worklet.ts) wraps this class, and the tests drive it quantum by quantum.
//
// While holding, every microphone quantum is queued and silence goes out. Once released, the queue
// plays out in order while quiet quanta are skipped to catch up with live speech; whatever is
// still queued 2,000 ms after the release is dropped, so the added delay never outlives that.

export const QUANTUM_FRAMES = 128;
export const MAX_HOLD_MS = 4_000;
export const DRAIN_DEADLINE_MS = 2_000;
export const SILENCE_FLOOR_RMS = 0.003;
export const SILENCE_CEILING_RMS = 0.01;
// +6 dB over the quietest quantum heard counts as speech.
export const NOISE_MARGIN = 2;

export type HoldPhase = "hold" | "drain" | "passthrough";
export type ReportPhase = "hold" | "release" | "capped" | "drained";

export interface PhaseReport {
  phase: ReportPhase;
  // Quanta queued when the report was made.
  frames: number;
  peakDelayMs: number;
  drainMs: number;
  dropped: number;
  // Why the hold was released ("release" reports only, when the release named one).
  reason?: string;
}

export interface ProgressReport {
  type: "progress";
  inputSamples: number;
  outputSamples: number;
  outputNonZeroSamples: number;
}

export type HoldReport = PhaseReport | ProgressReport;

export type HoldMessage =
  | "release"
  | { type: "release"; reason?: string }
  | { type: "mute"; muted: boolean }
  | { type: "observe-progress"; enabled: boolean };

export function isProgressReport(report: HoldReport): report is ProgressReport {
  return (report as ProgressReport).type === "progress";
}

// The hold's capacity: 4 s of quanta at the context's own rate (44.1 kHz in Chromium here).
export function capacityQuanta(sampleRate: number): number {
  return Math.ceil((sampleRate * MAX_HOLD_MS) / 1000 / QUANTUM_FRAMES);
}

export function deadlineQuanta(sampleRate: number): number {
  return Math.ceil((sampleRate * DRAIN_DEADLINE_MS) / 1000 / QUANTUM_FRAMES);
}

// Quieter quanta than this are skipped while draining.
export function silenceThreshold(noiseFloor: number): number {
  if (!Number.isFinite(noiseFloor)) return SILENCE_CEILING_RMS;
  return Math.min(SILENCE_CEILING_RMS, Math.max(SILENCE_FLOOR_RMS, noiseFloor * NOISE_MARGIN));
}

export function rms(samples: Float32Array): number {
  let sum = 0;
  for (let i = 0; i < samples.length; i += 1) sum += samples[i]! * samples[i]!;
  return samples.length === 0 ? 0 : Math.sqrt(sum / samples.length);
}

export class HoldProcessor {
  readonly capacity: number;
  readonly deadline: number;
  private phase: HoldPhase = "hold";
  private readonly queue: Float32Array[] = [];
  // The RMS of each queued quantum, computed once.
  private readonly levels: number[] = [];
  private frame = 0;
  private releaseFrame = 0;
  private peakQueue = 0;
  private muted = false;
  private noiseFloor = Infinity;
  private dropped = 0;
  private observing = false;
  private inputSamples = 0;
  private outputSamples = 0;
  private outputNonZeroSamples = 0;
  private nextProgressAt = 0;
  private readonly progressPeriod: number;

  constructor(
    private readonly sampleRate: number,
    private readonly post: (report: HoldReport) => void,
  ) {
    this.capacity = capacityQuanta(sampleRate);
    this.deadline = deadlineQuanta(sampleRate);
    this.progressPeriod = sampleRate / 4;
    this.report("hold");
  }

  get currentPhase(): HoldPhase {
    return this.phase;
  }

  get queued(): number {
    return this.queue.length;
  }

  // One render quantum: `input` is the first channel of the first input (null when none),
  // `output` the first channel of the first output (null when none).
  process(input: Float32Array | null, output: Float32Array | null): void {
    this.frame += 1;
    const live = this.muted ? null : input;
    if (!output) return;

    if (this.phase === "passthrough") {
      if (live) output.set(live.subarray(0, output.length));
      else output.fill(0);
    } else {
      this.holdOrDrain(live, output);
    }

    if (this.observing) this.observe(live, output);
  }

  message(message: HoldMessage): void {
    if (message === "release") {
      this.release(undefined);
    } else if (message.type === "release") {
      this.release(message.reason);
    } else if (message.type === "mute") {
      this.muted = message.muted;
      // Nothing said before or during mute is ever sent later.
      if (message.muted) this.clearQueue();
    } else if (message.type === "observe-progress") {
      this.observing = message.enabled;
      if (message.enabled) {
        this.inputSamples = 0;
        this.outputSamples = 0;
        this.outputNonZeroSamples = 0;
        this.nextProgressAt = this.progressPeriod;
      }
    }
  }

  private holdOrDrain(live: Float32Array | null, output: Float32Array): void {
    if (live) {
      const level = rms(live);
      if (this.phase === "hold" && level > 0 && level < this.noiseFloor) this.noiseFloor = level;
      this.queue.push(live.slice(0, QUANTUM_FRAMES));
      this.levels.push(level);
    }
    if (this.phase === "hold" && this.queue.length > this.capacity) {
      // The oldest audio plays from here on; none is discarded.
      this.phase = "drain";
      this.releaseFrame = this.frame;
      this.report("capped");
    }
    if (this.queue.length > this.peakQueue) this.peakQueue = this.queue.length;

    if (this.phase === "hold") {
      output.fill(0);
      return;
    }

    if (this.frame - this.releaseFrame >= this.deadline) {
      const newest = live ? this.queue[this.queue.length - 1] : undefined;
      if (newest) output.set(newest.subarray(0, output.length));
      else output.fill(0);
      this.dropped += this.queue.length;
      this.clearQueue();
      this.phase = "passthrough";
      this.report("drained");
      return;
    }

    const threshold = silenceThreshold(this.noiseFloor);
    while (this.queue.length > 1 && this.levels[0]! < threshold) {
      this.queue.shift();
      this.levels.shift();
    }
    const head = this.queue.shift();
    this.levels.shift();
    if (head) output.set(head.subarray(0, output.length));
    else output.fill(0);
    if (this.queue.length === 0) {
      this.phase = "passthrough";
      this.report("drained");
    }
  }

  private release(reason: string | undefined): void {
    if (this.phase !== "hold") return;
    this.releaseFrame = this.frame;
    this.phase = this.queue.length > 0 ? "drain" : "passthrough";
    this.report("release", reason);
    if (this.phase === "passthrough") this.report("drained");
  }

  private observe(input: Float32Array | null, output: Float32Array): void {
    if (input) this.inputSamples += input.length;
    this.outputSamples += output.length;
    for (let i = 0; i < output.length; i += 1) if (output[i] !== 0) this.outputNonZeroSamples += 1;
    if (this.outputSamples >= this.nextProgressAt) {
      this.nextProgressAt += this.progressPeriod;
      this.post({
        type: "progress",
        inputSamples: this.inputSamples,
        outputSamples: this.outputSamples,
        outputNonZeroSamples: this.outputNonZeroSamples,
      });
    }
  }

  private clearQueue(): void {
    this.queue.length = 0;
    this.levels.length = 0;
  }

  private report(phase: ReportPhase, reason?: string): void {
    const toMs = (quanta: number) => Math.round((quanta * QUANTUM_FRAMES * 1000) / this.sampleRate);
    this.post({
      phase,
      frames: this.queue.length,
      peakDelayMs: toMs(this.peakQueue),
      drainMs: phase === "drained" ? toMs(this.frame - this.releaseFrame) : 0,
      dropped: this.dropped,
      ...(reason !== undefined ? { reason } : {}),
    });
  }
}
