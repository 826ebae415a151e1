import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import type { HttpClient } from "@/shared/api/http-client";
import { type CallHandlingTarget, uploadGreeting } from "../api/call-handling";
import { decodeAudioFile, offlineResample } from "../model/audio-files";
import { startCapture } from "../model/capture";
import { GreetingRecorder, type RecorderState } from "../model/greeting-recorder";
import { prepareGreetingWav } from "../model/wav";
import workletUrl from "../worklet/greeting-capture-worklet.ts?worker&url";

export interface GreetingRecorderHandle {
  recorder: GreetingRecorder;
  state: RecorderState;
}

// One recorder per mounted greeting section (key it by its target): leaving the screen aborts
// whatever runs.
export function useGreetingRecorder(http: HttpClient, target: CallHandlingTarget, reloadSettings: () => Promise<void>, disabled: boolean): GreetingRecorderHandle {
  const reload = useRef(reloadSettings);
  reload.current = reloadSettings;
  const [recorder] = useState(
    () =>
      new GreetingRecorder({
        startCapture: (onAutoStop, cancelled) => startCapture({ workletUrl, onAutoStop, cancelled }),
        decodeFile: (file) => decodeAudioFile(file),
        prepare: (buffer) => prepareGreetingWav(buffer, offlineResample),
        upload: (wav) => uploadGreeting(http, target, wav),
        reloadSettings: () => reload.current(),
      }),
  );
  useEffect(() => () => recorder.dispose(), [recorder]);
  useEffect(() => recorder.setDisabled(disabled), [recorder, disabled]);
  const state = useSyncExternalStore(recorder.subscribe, recorder.getState, recorder.getState);
  return { recorder, state };
}
