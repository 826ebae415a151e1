// The first-word hold's audio worklet: a processor registered as "first-word-hold" around the
// per-quantum rules of hold-processor.ts. Built as an asset of its own (first-word-audio.ts loads
// it with audioWorklet.addModule), so it imports nothing the main bundle needs at run time.

import { type HoldMessage, HoldProcessor } from "./hold-processor";

// What the audio worklet's global scope offers; TypeScript's DOM library does not describe it.
declare const sampleRate: number;
declare function registerProcessor(name: string, processor: new (options?: unknown) => unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

class FirstWordHold extends AudioWorkletProcessor {
  private readonly hold: HoldProcessor;

  constructor() {
    super();
    this.hold = new HoldProcessor(sampleRate, (report) => this.port.postMessage(report));
    this.port.onmessage = (event: MessageEvent<HoldMessage>) => this.hold.message(event.data);
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    this.hold.process(inputs[0]?.[0] ?? null, outputs[0]?.[0] ?? null);
    return true;
  }
}

registerProcessor("first-word-hold", FirstWordHold);
