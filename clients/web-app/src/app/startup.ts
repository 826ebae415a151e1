import { documentTitle } from "@/shared/brand/config";
import { startDesktopDeepLinks } from "@/shared/desktop/deep-links";
import { detectDesktopShell } from "@/shared/desktop/shell";
import { DialIntentStore } from "@/shared/dial-intents/dial-intents";
import { startLine } from "./start-line";

export interface StartupResult {
  desktopShell: boolean;
  dialIntents: DialIntentStore;
}

// Everything that runs before the first render, in order.
export function startApplication(win: Window = window, log: Pick<Console, "log" | "warn"> = console): StartupResult {
  log.log(startLine());
  const desktopShell = detectDesktopShell(win);
  const dialIntents = new DialIntentStore();
  if (desktopShell) void startDesktopDeepLinks((intent) => dialIntents.offer(intent), win, log);
  win.document.title = documentTitle();
  return { desktopShell, dialIntents };
}
