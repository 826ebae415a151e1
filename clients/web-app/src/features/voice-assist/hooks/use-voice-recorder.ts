import { useEffect, useRef, useState } from "react";
import { CallAudioDevices } from "@/phone/call-audio/call-audio-devices";
import { usePlatform } from "@/shared/platform/platform-context";
import { browserStorage } from "@/shared/session/session-store";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { MAX_RECORDING_MS, blobToBase64 } from "../model/panel-setting";

export type RecorderPhase = "idle" | "opening" | "recording";

// The calls' microphone device choice, also where calls run outside the page (the native core).
function useAudioDevices(): CallAudioDevices {
  const { audio } = useTelephony();
  const { platform } = usePlatform();
  const own = useRef<CallAudioDevices | null>(null);
  if (audio) return audio;
  own.current ??= new CallAudioDevices({ mediaDevices: navigator.mediaDevices, storage: browserStorage(), os: platform.os });
  return own.current;
}

function preferredType(): string {
  const types = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"];
  return types.find((t) => typeof MediaRecorder !== "undefined" && MediaRecorder.isTypeSupported(t)) ?? "";
}

// Records one spoken turn from the chosen microphone: start, then stop hands the recording over
// (also after 30 s); cancel drops it. The microphone is released every time.
export function useVoiceRecorder(onRecorded: (mediaType: string, base64: string) => void) {
  const devices = useAudioDevices();
  const [phase, setPhase] = useState<RecorderPhase>("idle");
  const [error, setError] = useState<string | null>(null);
  const current = useRef<{ recorder: MediaRecorder | null; stream: MediaStream | null; keep: boolean; timer: number | null; generation: number }>({
    recorder: null,
    stream: null,
    keep: false,
    timer: null,
    generation: 0,
  });
  const deliver = useRef(onRecorded);
  deliver.current = onRecorded;

  const release = () => {
    const c = current.current;
    if (c.timer !== null) window.clearTimeout(c.timer);
    c.timer = null;
    c.stream?.getTracks().forEach((t) => t.stop());
    c.stream = null;
    c.recorder = null;
  };

  useEffect(
    () => () => {
      current.current.generation++;
      current.current.keep = false;
      if (current.current.recorder?.state === "recording") current.current.recorder.stop();
      release();
    },
    [],
  );

  async function start() {
    if (phase !== "idle") return;
    const c = current.current;
    const generation = ++c.generation;
    setError(null);
    setPhase("opening");
    let stream: MediaStream;
    try {
      stream = await devices.openMicrophone();
    } catch (failure) {
      if (generation === c.generation) {
        setError(failure instanceof Error ? failure.message : "The microphone couldn't start.");
        setPhase("idle");
      }
      return;
    }
    if (generation !== c.generation) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    if (typeof MediaRecorder === "undefined") {
      stream.getTracks().forEach((t) => t.stop());
      setError("This browser can't record. Type your request instead.");
      setPhase("idle");
      return;
    }
    const type = preferredType();
    const recorder = new MediaRecorder(stream, type ? { mimeType: type } : undefined);
    const chunks: Blob[] = [];
    recorder.ondataavailable = (event) => {
      if (event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = () => {
      const keep = c.keep && generation === c.generation;
      release();
      setPhase("idle");
      if (!keep || chunks.length === 0) return;
      const blob = new Blob(chunks, { type: recorder.mimeType || type || "audio/webm" });
      void blob.arrayBuffer().then((bytes) => {
        if (generation === c.generation) deliver.current(blob.type || "audio/webm", blobToBase64(bytes));
      });
    };
    Object.assign(c, { recorder, stream, keep: true });
    c.timer = window.setTimeout(() => stop(), MAX_RECORDING_MS);
    recorder.start();
    setPhase("recording");
  }

  function stop() {
    const recorder = current.current.recorder;
    if (recorder?.state === "recording") recorder.stop();
  }

  function cancel() {
    current.current.keep = false;
    current.current.generation++;
    stop();
    release();
    setPhase("idle");
  }

  return { phase, error, start, stop, cancel };
}
