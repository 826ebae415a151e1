import { GREETING_MAX_SECONDS, GreetingError } from "./wav";

// Microphone capture for a greeting: an audio worklet processor ("greeting-capture") where the
// browser has worklets, else a script-processor node doing the same job on the main thread.

export const MICROPHONE_UNAVAILABLE_TEXT = "Microphone recording is unavailable. Use a secure browser or upload an audio file.";
export const CAPTURE_PROCESSOR_NAME = "greeting-capture";
const SCRIPT_PROCESSOR_FRAMES = 2048;
// How long stopping waits for the audio thread's last chunk before it gives up on it.
const LAST_CHUNK_PATIENCE_MS = 2000;

export interface CaptureSession {
  // Resolves with everything captured, one channel at the context's rate; closes the capture.
  stop(): Promise<AudioBuffer>;
  // Drops what was captured and closes the capture.
  cancel(): void;
  // Which node captures: the worklet, or the fallback.
  readonly node: "worklet" | "script-processor";
}

export interface CaptureOptions {
  workletUrl: string;
  // Called once when capture stops by itself (120 seconds reached), unless stopped or cancelled.
  onAutoStop: () => void;
  // True once the user gave up while the capture was starting.
  cancelled?: () => boolean;
  maxSeconds?: number;
  win?: Window & typeof globalThis;
}

export function abortError(): DOMException {
  return new DOMException("Recording cancelled", "AbortError");
}

export async function startCapture(options: CaptureOptions): Promise<CaptureSession> {
  const win = options.win ?? window;
  const maxSeconds = options.maxSeconds ?? GREETING_MAX_SECONDS;
  const cancelledEarly = options.cancelled ?? (() => false);
  const media = win.navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== "function") throw new GreetingError(MICROPHONE_UNAVAILABLE_TEXT);

  const context = new win.AudioContext();
  let stream: MediaStream | null = null;
  let closed = false;
  const parts: { source?: MediaStreamAudioSourceNode; node?: AudioNode; port?: MessagePort } = {};
  const close = () => {
    if (closed) return;
    closed = true;
    stream?.getTracks().forEach((track) => track.stop());
    parts.source?.disconnect();
    parts.node?.disconnect();
    if (parts.node instanceof win.ScriptProcessorNode) parts.node.onaudioprocess = null;
    parts.port?.close();
    void context.close().catch(() => undefined);
  };

  try {
    await context.resume();
    stream = await media.getUserMedia({ audio: true });
    if (cancelledEarly()) throw abortError();
    parts.source = context.createMediaStreamSource(stream);
  } catch (error) {
    close();
    throw error;
  }

  const limit = Math.round(context.sampleRate * maxSeconds);
  const chunks: Float32Array[] = [];
  let frames = 0;
  let stopAsked = false;
  let cancelled = false;
  let autoStopped = false;
  const append = (samples: Float32Array) => {
    if (cancelled || frames >= limit) return;
    const take = Math.min(samples.length, limit - frames);
    chunks.push(take === samples.length ? samples : samples.slice(0, take));
    frames += take;
  };
  const autoStop = () => {
    if (autoStopped || stopAsked || cancelled) return;
    autoStopped = true;
    options.onAutoStop();
  };

  let stoppedSignal: () => void = () => undefined;
  const stopped = new Promise<void>((resolve) => {
    stoppedSignal = resolve;
  });

  let kind: CaptureSession["node"] = "script-processor";
  if (typeof win.AudioWorkletNode === "function" && context.audioWorklet) {
    try {
      await context.audioWorklet.addModule(options.workletUrl);
      const node = new win.AudioWorkletNode(context, CAPTURE_PROCESSOR_NAME, { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
      node.port.onmessage = (event: MessageEvent<unknown>) => {
        if (event.data === "stopped") {
          stoppedSignal();
          autoStop();
        } else if (event.data instanceof Float32Array) {
          append(event.data);
        }
      };
      parts.node = node;
      parts.port = node.port;
      kind = "worklet";
    } catch (error) {
      if (cancelledEarly()) {
        close();
        throw abortError();
      }
      console.warn("[greeting] audio worklet unavailable; recording with a script processor", error);
    }
  }
  if (!parts.node) {
    const node = context.createScriptProcessor(SCRIPT_PROCESSOR_FRAMES, 1, 1);
    node.onaudioprocess = (event) => {
      append(event.inputBuffer.getChannelData(0).slice());
      if (frames >= limit) autoStop();
    };
    parts.node = node;
    // Nothing to wait for: the main thread has every chunk already.
    stoppedSignal();
  }

  if (cancelledEarly()) {
    close();
    throw abortError();
  }
  parts.source.connect(parts.node);
  parts.node.connect(context.destination);

  return {
    node: kind,
    async stop() {
      if (cancelled) throw abortError();
      stopAsked = true;
      parts.port?.postMessage("stop");
      let patience: ReturnType<typeof setTimeout> | undefined;
      await Promise.race([stopped, new Promise<void>((resolve) => (patience = setTimeout(resolve, LAST_CHUNK_PATIENCE_MS)))]);
      clearTimeout(patience);
      if (cancelled) throw abortError();
      const buffer = context.createBuffer(1, Math.max(1, frames), context.sampleRate);
      const channel = buffer.getChannelData(0);
      let at = 0;
      for (const chunk of chunks) {
        channel.set(chunk, at);
        at += chunk.length;
      }
      close();
      return buffer;
    },
    cancel() {
      cancelled = true;
      chunks.length = 0;
      stoppedSignal();
      close();
    },
  };
}
