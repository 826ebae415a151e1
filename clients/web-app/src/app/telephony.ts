// Starts the page's telephony around the signed-in session: line start-up follows the user and
// workspace, the call sounds and alerts follow the calls, and inside the desktop shell every
// state change goes to the shell (features/softphone).

import { CallSoundDirector } from "@/phone/call-audio/call-sound-director";
import { matchDevice } from "@/phone/call-audio/device-lists";
import { invoke, listen } from "@/shared/desktop/bridge";
import type { SessionStore } from "@/shared/session/session-store";
import { E2E_BUILD } from "@/phone/telephony/build-settings";
import type { LineSession } from "@/phone/telephony/line-startup";
import type { TelephonyRuntime } from "@/phone/telephony/telephony-runtime";
import type { CallerContact } from "@/features/softphone/model/softphone-state-reporter";
import { linkSoftphoneToShell } from "@/features/softphone/softphone-shell-link";

export interface TelephonyStartOptions {
  runtime: TelephonyRuntime;
  session: SessionStore;
  desktopShell: boolean;
  win: Window;
  storage: Storage | null;
  // The workspace's contact with a caller's number (the screens' own lookup), for the shell's alert.
  lookUpCaller?: (remote: string) => Promise<CallerContact | null>;
}

function lineSession(session: SessionStore): LineSession | null {
  const stored = session.getState().session;
  return stored ? { userId: stored.user.id, workspaceId: stored.user.tenantId, accessToken: stored.accessToken } : null;
}

export function startTelephony(options: TelephonyStartOptions): () => void {
  const { runtime, session, desktopShell, win, storage } = options;
  const stops: Array<() => void> = [];
  // End-to-end tests reach the page's telephony here (call sounds, device lists).
  if (E2E_BUILD) (win as unknown as Record<string, unknown>).__velmaraTelephony = runtime;

  runtime.controller.start();
  runtime.line.start();
  runtime.line.setSession(lineSession(session));
  stops.push(session.subscribe(() => runtime.line.setSession(lineSession(session))));

  runtime.sounds.unlockOnFirstGesture(win);
  const director = new CallSoundDirector({
    sounds: runtime.sounds,
    storage,
    ringtoneOutput: () => {
      const state = runtime.audio?.getState();
      return state ? (matchDevice(state.preferences.output, state.devices.outputs)?.deviceId ?? null) : null;
    },
  });
  stops.push(runtime.adapter.onCallState((call) => director.callChanged(call)));
  if (runtime.audio) {
    let output = runtime.audio.getState().preferences.output;
    stops.push(
      runtime.audio.subscribe((state) => {
        if (state.preferences.output === output) return;
        output = state.preferences.output;
        director.outputChanged();
      }),
    );
  }

  if (desktopShell) {
    stops.push(
      linkSoftphoneToShell(
        { invoke: (name, args) => invoke(name, args, win), listen: (event, callback) => listen(event, callback, win) },
        runtime.adapter,
        runtime.controller,
        options.lookUpCaller,
      ),
    );
  } else if (typeof (win as Window & typeof globalThis).Notification === "function") {
    // In a browser only (the desktop shell gives its own notification): the code comes here.
    let stopped = false;
    const alertStops: Array<() => void> = [];
    void import("@/phone/call-audio/call-alerts").then(
      ({ CallAlerts }) => {
        if (stopped) return;
        const alerts = new CallAlerts({ win, notifications: (win as Window & typeof globalThis).Notification, storage });
        alertStops.push(alerts.promptOnFirstClick(), runtime.adapter.onCallState((call) => alerts.callChanged(call)), () => alerts.dispose());
      },
      (error: unknown) => console.warn("[telephony] call alerts could not be loaded", error),
    );
    stops.push(() => {
      stopped = true;
      alertStops.splice(0).forEach((stop) => stop());
    });
  }

  return () => stops.splice(0).forEach((stop) => stop());
}
