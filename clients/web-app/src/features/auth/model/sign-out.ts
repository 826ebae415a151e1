// Signing out during a call: the call ends first, as the person's own hang-up ends it (hang-up,
// cancel while it rings out, decline while it rings in), its ended report is stored and sent, and
// only then does the session end, which takes the line down. The waits are bounded: a report not
// sent by then waits on disk for this user's next sign-in; a call that would not end keeps the
// person signed in, with the reason shown.

export const SIGN_OUT_ENDS_CALL_TEXT = "Signing out ends your call.";
export const END_CALL_AND_SIGN_OUT_LABEL = "End call and sign out";
export const CALL_NOT_ENDED_TEXT = "Could not end the call.";
// As long as a quit of the program waits for the same.
export const SIGN_OUT_WAIT_MS = 1_200;

export interface SignOutDeps {
  callActive(): boolean;
  hangup(): Promise<void>;
  /** Resolves once the ended reports taken so far are stored and sent, or failed to send. */
  reportsSettled(): Promise<void>;
  endSession(): void;
  setTimeout(callback: () => void, ms: number): unknown;
  warn(message: string, detail: unknown): void;
}

function bounded(deps: SignOutDeps, work: Promise<void>): Promise<void> {
  return Promise.race([work, new Promise<void>((resolve) => deps.setTimeout(resolve, SIGN_OUT_WAIT_MS))]);
}

/** Ends the call, then the session; rejects with the text to show when the call would not end. */
export async function signOutEndingCall(deps: SignOutDeps): Promise<void> {
  if (deps.callActive()) {
    try {
      await bounded(deps, deps.hangup());
    } catch (error) {
      deps.warn("[session] ending the call before the sign-out failed", error);
    }
    if (deps.callActive()) throw new Error(CALL_NOT_ENDED_TEXT);
  }
  try {
    await bounded(deps, deps.reportsSettled());
  } catch (error) {
    deps.warn("[session] the ended call's report before the sign-out failed", error);
  }
  deps.endSession();
}
