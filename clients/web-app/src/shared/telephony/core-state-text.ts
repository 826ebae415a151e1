import type { EndReason } from "./types";

export type CoreStateReading = { recognised: true; reason: EndReason } | { recognised: false };

const ENDED_REASON = /reason:\s*(Local|Remote|Rejected|Failed)/;

// The desktop core's `current_state` text, as far as it settles a call the page still thinks is
// active: "Idle" means the far end went away, "Ended { reason: X }" its reason; the rest is live.
export function readCoreStateText(text: string): CoreStateReading {
  const trimmed = text.trim();
  if (trimmed === "Idle") return { recognised: true, reason: "remote" };
  if (trimmed.startsWith("Ended")) {
    const match = ENDED_REASON.exec(trimmed);
    return { recognised: true, reason: match ? (match[1]!.toLowerCase() as EndReason) : "failed" };
  }
  return { recognised: false };
}
