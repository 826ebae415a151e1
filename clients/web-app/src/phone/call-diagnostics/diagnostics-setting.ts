// The switch "Capture call audio diagnostics" (Settings › Call audio, shown while the debug toggle
// is on). Calls are recorded only while both are on: a switch left on after the debug toggle went
// off would record with no control in sight.

import { readDebugEnabled } from "@/shared/debug/debug-setting";

export const DIAGNOSTICS_STORAGE_KEY = "velmara.web-app.call-diagnostics.v1";

export function readDiagnosticsFlag(storage: Pick<Storage, "getItem"> | null): boolean {
  try {
    return storage?.getItem(DIAGNOSTICS_STORAGE_KEY) === "true";
  } catch {
    return false;
  }
}

export function writeDiagnosticsFlag(storage: Pick<Storage, "setItem" | "removeItem"> | null, on: boolean): void {
  try {
    if (on) storage?.setItem(DIAGNOSTICS_STORAGE_KEY, "true");
    else storage?.removeItem(DIAGNOSTICS_STORAGE_KEY);
  } catch {
    // A storage that refuses writes records nothing.
  }
}

export function diagnosticsRecording(storage: Pick<Storage, "getItem"> | null): boolean {
  return readDebugEnabled(storage) && readDiagnosticsFlag(storage);
}
