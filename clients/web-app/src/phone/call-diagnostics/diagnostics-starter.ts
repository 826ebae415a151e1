// What the WebRTC phone needs to record its calls' diagnostics: whether they are switched on,
// and a recorder for a call whose results the saver takes.

import { invokeRaw } from "@/shared/desktop/bridge";
import { CallDiagnosticsRecorder, type RecorderDeps, type RecorderSources } from "./call-diagnostics-recorder";
import { diagnosticsRecording } from "./diagnostics-setting";
import { deliverCallDiagnostics } from "./diagnostics-saver";

export interface DiagnosticsSession {
  mark(name: string, detail?: unknown): void;
  sync(): void;
  finish(reason: string): Promise<void>;
}

export interface CallDiagnosticsStarter {
  // The debug toggle and the switch are both on.
  enabled(): boolean;
  start(sources: RecorderSources): DiagnosticsSession | null;
}

export interface StarterOptions {
  win: Window;
  storage: Storage | null;
  desktopShell: boolean;
  appVersion: string;
  onSaveFailed?(error: unknown): void;
  recorder?: Partial<Omit<RecorderDeps, "deliver" | "appVersion">>;
}

export function callDiagnosticsStarter(options: StarterOptions): CallDiagnosticsStarter {
  const { win, storage } = options;
  return {
    enabled: () => diagnosticsRecording(storage),
    start: (sources) =>
      CallDiagnosticsRecorder.start(sources, {
        ...options.recorder,
        appVersion: options.appVersion,
        deliver: async (files) => {
          await deliverCallDiagnostics(files, {
            desktopShell: options.desktopShell,
            invokeRaw: (name, body) => invokeRaw(name, body, win),
            document: win.document,
            onSaveFailed: options.onSaveFailed,
          });
        },
      }),
  };
}
