import { documentTitle } from "@/shared/brand/config";
import { startDesktopDeepLinks } from "@/shared/desktop/deep-links";
import { detectDesktopShell } from "@/shared/desktop/shell";
import { DialIntentStore } from "@/shared/dial-intents/dial-intents";
import { startLine } from "./start-line";

export interface StartupResult {
  desktopShell: boolean;
  dialIntents: DialIntentStore;
  // Settles once the deep-link subscription and the launch-link query have run (at once outside
  // the shell); the telephony starts after them.
  deepLinks: Promise<void>;
}

// Everything that runs before the first render, in order.
export function startApplication(win: Window = window, log: Pick<Console, "log" | "warn"> = console): StartupResult {
  log.log(startLine());
  const desktopShell = detectDesktopShell(win);
  const dialIntents = new DialIntentStore();
  const deepLinks = desktopShell ? startDesktopDeepLinks((intent) => dialIntents.offer(intent), win, log) : Promise.resolve();
  win.document.title = documentTitle();
  return { desktopShell, dialIntents, deepLinks };
}
