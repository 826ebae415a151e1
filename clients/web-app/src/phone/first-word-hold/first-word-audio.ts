// The page's one audio context for the first-word hold, shared by all calls, with the hold's
// worklet module loaded into it once; starts a gate for each accepted call within 250 ms.

import workletUrl from "./first-word-worklet?worker&url";
import { type Clock, systemClock } from "@/shared/time/clock";
import { FirstWordGate } from "./first-word-gate";

export const START_LIMIT_MS = 250;
export const PROCESSOR_NAME = "first-word-hold";
export const FIRST_WORD_WORKLET_URL: string = workletUrl;

export type SkipReason = "unsupported" | "start-failed" | "start-timeout";
export type BeginResult = { gate: FirstWordGate } | { gate: null; skipped: SkipReason };

export interface ContextDiagnostics {
  exists: boolean;
  state: string | null;
  currentTime: number | null;
}

export interface FirstWordAudioDeps {
  // Whether the page has audio contexts and worklet nodes at all.
  supported?: boolean;
  createContext?: () => AudioContext;
  createNode?: (context: AudioContext) => AudioWorkletNode;
  moduleUrl?: string;
  clock?: Clock;
  events?: Pick<EventTarget, "dispatchEvent"> | null;
  log?: Pick<Console, "warn">;
}

function webAudioSupported(): boolean {
  return typeof AudioContext === "function" && typeof AudioWorkletNode === "function";
}

// One input, one mono output; the microphone is mixed down to one channel before the hold.
function holdNode(context: AudioContext): AudioWorkletNode {
  return new AudioWorkletNode(context, PROCESSOR_NAME, {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: "explicit",
  });
}

export class FirstWordAudio {
  private context: AudioContext | null = null;
  private module: { context: AudioContext; loading: Promise<void> } | null = null;
  private readonly clock: Clock;
  private readonly log: Pick<Console, "warn">;

  constructor(private readonly deps: FirstWordAudioDeps = {}) {
    this.clock = deps.clock ?? systemClock;
    this.log = deps.log ?? console;
  }

  // Whether the shared context exists (and is not closed).
  get warm(): boolean {
    return this.context !== null && this.context.state !== "closed";
  }

  // The shared context, created on first use and again when found closed; null when it cannot be.
  sharedContext(): AudioContext | null {
    if (this.context && this.context.state !== "closed") return this.context;
    try {
      this.context = this.deps.createContext ? this.deps.createContext() : new AudioContext({ latencyHint: "interactive" });
    } catch {
      this.context = null;
    }
    return this.context;
  }

  // Ahead of an Accept (an inbound call rings): resume the context and load the module.
  prepare(): void {
    if (!this.supported()) return;
    const context = this.sharedContext();
    if (!context) return;
    void context.resume().catch(() => {});
    void this.loadModule(context).catch(() => {});
  }

  // At every call end and at unregister: an idle page keeps no audio thread busy.
  idle(): void {
    if (this.context?.state === "running") void this.context.suspend().catch(() => {});
  }

  diagnosticsState(): ContextDiagnostics {
    const context = this.context;
    return context ? { exists: true, state: context.state, currentTime: context.currentTime } : { exists: false, state: null, currentTime: null };
  }

  // Starts a gate for an accepted call, or says why not, within 250 ms.
  begin(): Promise<BeginResult> {
    if (!this.supported()) return Promise.resolve({ gate: null, skipped: "unsupported" });
    const context = this.sharedContext();
    if (!context) return Promise.resolve({ gate: null, skipped: "unsupported" });
    return new Promise((resolve) => {
      let settled = false;
      const timer = this.clock.setTimeout(() => {
        if (settled) return;
        settled = true;
        this.log.warn("First-word hold did not start in time; answering with the microphone");
        resolve({ gate: null, skipped: "start-timeout" });
      }, START_LIMIT_MS);
      void this.start(context).then((result) => {
        if (settled) {
          // Too late: the call already went ahead with the microphone.
          result.gate?.dispose();
          return;
        }
        settled = true;
        this.clock.clearTimeout(timer);
        resolve(result);
      });
    });
  }

  private supported(): boolean {
    return this.deps.supported ?? webAudioSupported();
  }

  private async start(context: AudioContext): Promise<BeginResult> {
    try {
      await context.resume().catch(() => {});
      await this.loadModule(context);
      if (context.state !== "running") throw new Error(`audio context ${context.state}`);
      const node = this.deps.createNode ? this.deps.createNode(context) : holdNode(context);
      const destination = context.createMediaStreamDestination();
      destination.channelCount = 1;
      node.connect(destination);
      return { gate: new FirstWordGate({ context, node, destination }, { clock: this.clock, events: this.deps.events }) };
    } catch (error) {
      this.log.warn("First-word hold unavailable; answering with the microphone directly", error);
      return { gate: null, skipped: "start-failed" };
    }
  }

  // Once per context; a failed load is forgotten so the next call tries again.
  private loadModule(context: AudioContext): Promise<void> {
    if (this.module?.context === context) return this.module.loading;
    const loading = context.audioWorklet.addModule(this.deps.moduleUrl ?? FIRST_WORD_WORKLET_URL);
    const entry = { context, loading };
    this.module = entry;
    loading.catch(() => {
      if (this.module === entry) this.module = null;
    });
    return loading;
  }
}
