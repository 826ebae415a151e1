import { documentTitle } from "@/shared/brand/config";
import { startDesktopDeepLinks } from "@/shared/desktop/deep-links";
import { detectDesktopShell } from "@/shared/desktop/shell";
import { browserStorage, storedSessionUserId } from "@/shared/session/session-store";
import { createDialIntake } from "@/features/dial-intents/model/intake";
import { startLine } from "./start-line";

export interface StartupResult {
  desktopShell: boolean;
  // Settles once the deep-link subscription and the launch-link query have run (at once outside
  // the shell); the telephony starts after them.
  deepLinks: Promise<void>;
}

// Everything that runs before the first render, in order.
export function startApplication(win: Window = window, log: Pick<Console, "log" | "warn"> = console): StartupResult {
  log.log(startLine());
  const desktopShell = detectDesktopShell(win);
  // Requests to dial from outside wait for the signed-in application (the dial-intents feature).
  const intake = createDialIntake(win, () => storedSessionUserId(browserStorage()));
  intake.takePageAddress();
  intake.installExtensionBridge(desktopShell);
  const deepLinks = desktopShell
    ? startDesktopDeepLinks((link) => void intake.queueText(link.to, link.id, "deep-link"), win, log)
    : Promise.resolve();
  win.document.title = documentTitle();
  return { desktopShell, deepLinks };
}
