import type { CallSessionDetail } from "@/contracts/api/call-details.schemas";

// How a call's details read.

export const CALL_NOT_OPENED = "This call could not be opened.";
export const NO_TRANSCRIPT = "No transcript for this call.";

export function callOutcome(call: CallSessionDetail): string {
  const way = call.direction === "inbound" ? "Incoming call" : "Outgoing call";
  if (call.voicemail) return `${way} · Voicemail`;
  if (call.answeredAt) return `${way} · Answered`;
  if (!call.endedAt) return `${way} · In progress`;
  return `${way} · ${call.direction === "inbound" ? "Missed" : "Not answered"}`;
}

/** The other party's number, and the number of ours that the call used. */
export function callNumbers(call: CallSessionDetail): { remote: string | null; own: string | null } {
  return call.direction === "inbound" ? { remote: call.callerNumber, own: call.calleeNumber } : { remote: call.calleeNumber, own: call.callerNumber };
}

/** "0:05" from milliseconds, for transcript lines. */
export function transcriptTime(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export const SECTION_KEY_PREFIX = "velmara.web-app.call-detail-section.";

/** Whether a section of the call details is open: as the user left it, else open. */
export function sectionOpen(storage: Pick<Storage, "getItem"> | null, section: string): boolean {
  try {
    return storage?.getItem(SECTION_KEY_PREFIX + section) !== "closed";
  } catch {
    return true;
  }
}

export function rememberSection(storage: Pick<Storage, "setItem"> | null, section: string, open: boolean): void {
  try {
    storage?.setItem(SECTION_KEY_PREFIX + section, open ? "open" : "closed");
  } catch {
    // Storage refused: the section opens next time.
  }
}
