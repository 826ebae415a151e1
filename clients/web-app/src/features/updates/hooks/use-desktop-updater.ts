import { useEffect, useState, useSyncExternalStore } from "react";
import { z } from "zod";
import { DESKTOP_COMMANDS, HOST_OPERATIONS } from "@/contracts/desktop-bridge/names";
import { invoke } from "@/shared/desktop/bridge";
import type { PendingUpdate } from "../api/update-facility";
import { CHECK_INTERVAL_MS, DesktopUpdater, UpdateLabelTimer, type UpdateLabel } from "../model/desktop-updater";

const versionSchema = z.string().trim().min(1);

// The update facility's page code comes in its own chunk, when the first check needs it.
const facility = () => import("../api/update-facility");

function createUpdater(): DesktopUpdater<PendingUpdate> {
  return new DesktopUpdater<PendingUpdate>({
    check: async (headers, timeout) => (await facility()).checkForUpdate(headers, timeout),
    download: async (update, onEvent) => (await facility()).downloadUpdate(update, onEvent),
    prepareForExit: async () => {
      await invoke(DESKTOP_COMMANDS.prepareForUpdateExit);
    },
    install: async (update, bytesRid) => (await facility()).installUpdate(update, bytesRid),
    restart: async () => {
      await invoke(HOST_OPERATIONS.processRestart);
    },
    // Anything but a version's text leaves the version unknown.
    currentVersion: async () => versionSchema.parse(await invoke(HOST_OPERATIONS.appVersion)),
    now: () => Date.now(),
    warn: (text) => console.warn(text),
  });
}

// The update flow for as long as the application shell is shown (desktop program only).
export function useDesktopUpdater(enabled: boolean): { label: UpdateLabel; apply: () => void; retry: () => void } | null {
  const [updater] = useState(createUpdater);
  const [timer] = useState(() => new UpdateLabelTimer(() => Date.now()));
  const state = useSyncExternalStore(updater.subscribe, updater.getState, updater.getState);
  const [, setTick] = useState(0);

  useEffect(() => {
    if (!enabled) return;
    void updater.readVersion();
    void updater.check();
    const interval = window.setInterval(() => void updater.check(), CHECK_INTERVAL_MS);
    const onFocus = () => void updater.check();
    const onVisibility = () => {
      if (document.visibilityState === "visible") void updater.check();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.clearInterval(interval);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [enabled, updater]);

  const { label, recheckInMs } = timer.label(state);
  useEffect(() => {
    if (recheckInMs === null) return;
    const id = window.setTimeout(() => setTick((n) => n + 1), recheckInMs);
    return () => window.clearTimeout(id);
  }, [recheckInMs, label.kind]);

  if (!enabled) return null;
  return { label, apply: () => void updater.apply(), retry: () => void updater.retry() };
}
