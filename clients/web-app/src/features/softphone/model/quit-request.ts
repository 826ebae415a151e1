// The page's part of a quit of the desktop program. The shell raises "quit-requested" while a call
// exists; the call ends as the person's hang-up ends it (hang-up, cancel or decline), the ended
// report is stored and sent, and the page answers `ready_to_quit`. The page answers after
// QUIT_WAIT_MS at the latest, inside the shell's own bound: a report not sent by then waits on disk
// and goes out at the next start.

import { DESKTOP_COMMANDS, DESKTOP_EVENTS } from "@/contracts/desktop-bridge/names";

export const QUIT_REQUESTED_EVENT = DESKTOP_EVENTS.quitRequested;
export const READY_TO_QUIT_COMMAND = DESKTOP_COMMANDS.readyToQuit;
export const QUIT_WAIT_MS = 1_200;

export interface QuitRequestDeps {
  callActive(): boolean;
  hangup(): Promise<void>;
  /** Resolves once the ended reports taken so far are stored and sent, or failed to send. */
  reportsSettled(): Promise<void>;
  /** Tells the shell the page is done. */
  answer(): Promise<unknown>;
  setTimeout(callback: () => void, ms: number): unknown;
  warn(message: string, detail: unknown): void;
}

export async function answerQuitRequest(deps: QuitRequestDeps): Promise<void> {
  const ending = (async () => {
    if (deps.callActive()) await deps.hangup();
    await deps.reportsSettled();
  })();
  const givenUp = new Promise<void>((resolve) => deps.setTimeout(resolve, QUIT_WAIT_MS));
  try {
    await Promise.race([ending, givenUp]);
  } catch (error) {
    deps.warn("[desktop-shell] ending the call before the quit failed", error);
  }
  try {
    await deps.answer();
  } catch (error) {
    deps.warn("[desktop-shell] ready_to_quit failed", error);
  }
}
