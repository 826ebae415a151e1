// One accepted call's first-word hold on the main thread: owns the worklet node between the
// microphone and what the call sends, releases it once, forwards mute, hears the worklet's
// reports and watches the shared audio context's health.

import { type Clock, systemClock } from "@/shared/time/clock";
import { type HoldMessage, type HoldReport, type PhaseReport, type ProgressReport, isProgressReport } from "./hold-processor";

export const FIRST_WORD_EVENT = "velmara:first-word";
export const HEALTH_CHECK_MS = 500;

export type GateTrace = (name: string, detail?: unknown) => void;

export interface GateProgress {
  contextTime: number;
  released: boolean;
}

// What diagnostics read of a gate.
export interface GateDiagnostics {
  contextState: string;
  contextTime: number;
  progress: Omit<ProgressReport, "type"> | null;
  releaseRequestedAt: string | null;
}

export interface GateParts {
  context: AudioContext;
  node: AudioWorkletNode;
  destination: MediaStreamAudioDestinationNode;
}

export interface GateDeps {
  clock?: Clock;
  // Where "velmara:first-word" is dispatched.
  events?: Pick<EventTarget, "dispatchEvent"> | null;
}

export class FirstWordGate {
  readonly stream: MediaStream;
  private readonly context: AudioContext;
  private readonly node: AudioWorkletNode;
  private readonly destination: MediaStreamAudioDestinationNode;
  private readonly clock: Clock;
  private readonly events: Pick<EventTarget, "dispatchEvent"> | null;
  private source: MediaStreamAudioSourceNode | null = null;
  private released = false;
  private releaseRequested = false;
  private releaseReason: string | null = null;
  private releaseRequestedAt: number | null = null;
  private readonly reportListeners = new Set<(report: PhaseReport) => void>();
  private readonly progressListeners = new Set<(progress: ProgressReport) => void>();
  private lastProgress: ProgressReport | null = null;
  private trace: GateTrace | null = null;
  private healthTimer: unknown = null;
  private healthStop: (() => void) | null = null;
  private disposed = false;

  constructor(parts: GateParts, deps: GateDeps = {}) {
    this.context = parts.context;
    this.node = parts.node;
    this.destination = parts.destination;
    this.stream = parts.destination.stream;
    this.clock = deps.clock ?? systemClock;
    this.events = deps.events === undefined ? (typeof window === "undefined" ? null : window) : deps.events;
    this.node.port.onmessage = (event: MessageEvent<HoldReport>) => this.heard(event.data);
    this.node.onprocessorerror = () => this.trace?.("first-word-processorerror");
  }

  get isReleased(): boolean {
    return this.released;
  }

  get reason(): string | null {
    return this.releaseReason;
  }

  get progress(): GateProgress {
    return { contextTime: this.context.currentTime, released: this.released };
  }

  // The microphone (again, after a device switch): it replaces the previous source.
  setInput(stream: MediaStream): void {
    if (this.disposed) return;
    const previous = this.source;
    this.source = this.context.createMediaStreamSource(stream);
    this.source.connect(this.node);
    previous?.disconnect();
  }

  // Acts once; the worklet's "release" (or "capped") report makes the gate released.
  release(reason: string): void {
    if (this.disposed || this.released || this.releaseRequested) return;
    this.releaseRequested = true;
    this.releaseReason = reason;
    if (this.trace) {
      this.releaseRequestedAt = this.clock.now();
      this.trace("first-word-release-request", { reason });
    }
    this.post({ type: "release", reason });
  }

  setMuted(muted: boolean): void {
    this.post({ type: "mute", muted });
  }

  onReport(listener: (report: PhaseReport) => void): () => void {
    this.reportListeners.add(listener);
    return () => {
      this.reportListeners.delete(listener);
    };
  }

  // The worklet reports its progress only while someone listens.
  subscribeOutputProgress(listener: (progress: ProgressReport) => void): () => void {
    this.progressListeners.add(listener);
    if (this.progressListeners.size === 1) this.post({ type: "observe-progress", enabled: true });
    return () => {
      if (!this.progressListeners.delete(listener)) return;
      if (this.progressListeners.size === 0) this.post({ type: "observe-progress", enabled: false });
    };
  }

  // Calls `failed` once with the shared context's state when it stops running.
  watchHealth(failed: (state: string) => void): void {
    this.stopHealth();
    const check = () => {
      const state = this.context.state as string;
      if (state === "running") return;
      this.stopHealth();
      failed(state);
    };
    this.context.addEventListener("statechange", check);
    const tick = () => {
      check();
      if (this.healthStop) this.healthTimer = this.clock.setTimeout(tick, HEALTH_CHECK_MS);
    };
    this.healthStop = () => this.context.removeEventListener("statechange", check);
    this.healthTimer = this.clock.setTimeout(tick, HEALTH_CHECK_MS);
    check();
  }

  enableDiagnostics(trace: GateTrace): void {
    this.trace = trace;
  }

  diagnostics(): GateDiagnostics {
    const progress = this.lastProgress;
    return {
      contextState: this.context.state,
      contextTime: this.context.currentTime,
      progress: progress
        ? { inputSamples: progress.inputSamples, outputSamples: progress.outputSamples, outputNonZeroSamples: progress.outputNonZeroSamples }
        : null,
      releaseRequestedAt: this.releaseRequestedAt === null ? null : new Date(this.releaseRequestedAt).toISOString(),
    };
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopHealth();
    this.reportListeners.clear();
    this.progressListeners.clear();
    this.node.port.onmessage = null;
    this.node.onprocessorerror = null;
    this.source?.disconnect();
    this.node.disconnect();
    this.destination.disconnect();
    this.node.port.close();
    this.stream.getTracks().forEach((track) => track.stop());
  }

  private heard(report: HoldReport): void {
    if (this.disposed) return;
    if (isProgressReport(report)) {
      this.lastProgress = report;
      this.trace?.("first-word-progress", report);
      for (const listener of [...this.progressListeners]) listener(report);
      return;
    }
    if (report.phase === "release" || report.phase === "capped") {
      this.released = true;
      if (report.phase === "capped") this.releaseReason = "cap";
      this.trace?.("first-word-release-ack", report);
    }
    this.events?.dispatchEvent(new CustomEvent(FIRST_WORD_EVENT, { detail: report }));
    for (const listener of [...this.reportListeners]) listener(report);
  }

  private post(message: HoldMessage): void {
    if (!this.disposed) this.node.port.postMessage(message);
  }

  private stopHealth(): void {
    if (this.healthTimer !== null) this.clock.clearTimeout(this.healthTimer);
    this.healthTimer = null;
    this.healthStop?.();
    this.healthStop = null;
  }
}
