import type { EndReason } from "../telephony/types";

// What the desktop core's `current_state` text says about a call the page thinks is active:
// settled ("Idle": the far end went away; "Ended { reason: X }": its reason), still live
// ("Dialing", "Ringing", "Connected", "Held"), or something this page does not know.
export type CoreStateReading = { kind: "settled"; reason: EndReason } | { kind: "live" } | { kind: "unrecognised" };

const ENDED_REASON = /reason:\s*(Local|Remote|Rejected|Failed)/;
const LIVE_STATES = new Set(["Dialing", "Ringing", "Connected", "Held"]);

export function readCoreStateText(text: string): CoreStateReading {
  const trimmed = text.trim();
  if (trimmed === "Idle") return { kind: "settled", reason: "remote" };
  if (trimmed.startsWith("Ended")) {
    const match = ENDED_REASON.exec(trimmed);
    return { kind: "settled", reason: match ? (match[1]!.toLowerCase() as EndReason) : "failed" };
  }
  return LIVE_STATES.has(trimmed) ? { kind: "live" } : { kind: "unrecognised" };
}
