// The audio thread's half of greeting capture, loaded with audioWorklet.addModule. It mixes each
// render quantum down to one channel and posts the samples to the page in chunks of 2,048 (the
// chunk's memory is transferred, not copied), then "stopped" once: when the page asks (any
// message) or when 120 seconds have been captured.

declare const sampleRate: number;
declare function registerProcessor(name: string, processor: unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

const CHUNK_SAMPLES = 2048;
const MAX_SECONDS = 120;

class GreetingCapture extends AudioWorkletProcessor {
  private chunk = new Float32Array(CHUNK_SAMPLES);
  private filled = 0;
  private frames = 0;
  private done = false;

  constructor() {
    super();
    this.port.onmessage = () => this.finish();
  }

  process(inputs: Float32Array[][]): boolean {
    if (this.done) return false;
    const channels = inputs[0];
    const first = channels?.[0];
    if (!channels || !first) return true;
    for (let i = 0; i < first.length; i++) {
      let sum = 0;
      for (const channel of channels) sum += channel[i] ?? 0;
      this.chunk[this.filled++] = sum / channels.length;
      this.frames++;
      if (this.filled === CHUNK_SAMPLES) {
        this.port.postMessage(this.chunk, [this.chunk.buffer]);
        this.chunk = new Float32Array(CHUNK_SAMPLES);
        this.filled = 0;
      }
      if (this.frames >= sampleRate * MAX_SECONDS) {
        this.finish();
        return false;
      }
    }
    return true;
  }

  private finish(): void {
    if (this.done) return;
    this.done = true;
    if (this.filled > 0) {
      const part = this.chunk.slice(0, this.filled);
      this.port.postMessage(part, [part.buffer]);
    }
    this.port.postMessage("stopped");
  }
}

registerProcessor("greeting-capture", GreetingCapture);

export {};
