import { createContext, useContext, useMemo, useSyncExternalStore } from "react";
import type { CallAudioState } from "../call-audio/call-audio-devices";
import type { CallControllerState } from "./call-controller";
import type { LineStartupState } from "./line-startup";
import type { TelephonyRuntime } from "./telephony-runtime";
import { IDLE_CALL } from "./types";

export const TelephonyContext = createContext<TelephonyRuntime | null>(null);

// The page's telephony (provided by src/app).
export function useTelephony(): TelephonyRuntime {
  const runtime = useContext(TelephonyContext);
  if (!runtime) throw new Error("useTelephony outside the application's providers");
  return runtime;
}

interface Observable<T> {
  getState(): T;
  subscribe(listener: (state: T) => void): () => void;
}

function useObserved<T>(source: Observable<T>): T {
  return useSyncExternalStore(
    (onChange) => source.subscribe(() => onChange()),
    () => source.getState(),
  );
}

// The signed-in user's call: a call of the user before them (whose session expired during it, and
// which ends as they sign in) is never shown.
export function useCallState(): CallControllerState {
  const state = useObserved(useTelephony().controller);
  const { othersCall } = useLineState();
  return useMemo(() => (othersCall ? { ...state, call: IDLE_CALL, actionError: null, digitsSent: "" } : state), [state, othersCall]);
}

export function useLineState(): LineStartupState {
  return useObserved(useTelephony().line);
}

const NO_AUDIO: Observable<CallAudioState | null> = { getState: () => null, subscribe: () => () => {} };

export function useCallAudioState(): CallAudioState | null {
  const audio = useTelephony().audio;
  return useObserved<CallAudioState | null>(audio ?? NO_AUDIO);
}
