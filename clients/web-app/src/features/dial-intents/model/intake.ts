import { type DialIntent, type DialIntentSource, buildDialIntent } from "./dial-intent";
import { installExtensionBridge } from "./extension-bridge";
import { dialLinkFromAddress, isDialPath } from "./page-link";
import { type DialStores, type QueueOutcome, queueDialIntent } from "./pending-dial";

// Where requests from outside come in before the application renders: the page's own /dial
// address, the browser extension's messages and the desktop program's dial links. Each is parked
// for the signed-in application, with the user signed in at that moment as its owner.

function storage(win: Window, kind: "sessionStorage" | "localStorage"): Storage | null {
  try {
    return win[kind];
  } catch {
    return null;
  }
}

export function browserDialStores(win: Window): DialStores {
  return { session: storage(win, "sessionStorage"), local: storage(win, "localStorage"), now: () => Date.now() };
}

export interface DialIntake {
  queue(intent: DialIntent): QueueOutcome;
  queueText(to: string, id: unknown, source: DialIntentSource): QueueOutcome | null;
  // The /dial address the page was opened with, then /phone in its place (no new history entry).
  takePageAddress(): void;
  installExtensionBridge(desktopShell: boolean): () => void;
}

export function createDialIntake(win: Window, owner: () => string | null): DialIntake {
  const queue = (intent: DialIntent) =>
    queueDialIntent(intent, { ...browserDialStores(win), owner: owner(), dispatch: (name) => win.dispatchEvent(new Event(name)) });
  const queueText = (to: string, id: unknown, source: DialIntentSource) => {
    const intent = buildDialIntent(to, id, source);
    return intent ? queue(intent) : null;
  };
  return {
    queue,
    queueText,
    takePageAddress() {
      const { pathname, search } = win.location;
      if (!isDialPath(pathname)) return;
      const link = dialLinkFromAddress(pathname, search);
      if (link) queueText(link.to, link.id, "link");
      win.history.replaceState(null, "", "/phone");
    },
    installExtensionBridge: (desktopShell) => installExtensionBridge(win, desktopShell, queue),
  };
}
