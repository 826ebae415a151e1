// How an ended call is summed up for call reports and the recent-calls list.

export type EndReason = "local" | "remote" | "rejected" | "failed";
export type EndDisposition = "ended" | "rejected" | "failed";
export type RecentCallState = "ended" | "failed";

export interface EndedCallFacts {
  reason: EndReason;
  direction: "inbound" | "outbound";
  /** The end cause's code, when the adapter knew one. */
  causeCode?: string | null;
  /** Whether the call was ever connected. */
  connected: boolean;
}

// This side ending an inbound call that still rang refused it: a decline is a hang-up on the wire,
// but the call ended "rejected".
function settledReason(call: Omit<EndedCallFacts, "causeCode">): EndReason {
  return call.reason === "local" && call.direction === "inbound" && !call.connected ? "rejected" : call.reason;
}

export function hangupCause(call: EndedCallFacts): string {
  if (call.causeCode) return call.causeCode;
  switch (settledReason(call)) {
    case "failed":
      return "failed";
    case "rejected":
      return "no_answer";
    case "local":
      // This side gave up on its own call before an answer.
      if (!call.connected) return "originator_cancel";
      return "normal_clearing";
    case "remote":
      return call.connected ? "normal_clearing" : "no_answer";
  }
}

export function endDisposition(call: Omit<EndedCallFacts, "causeCode">): EndDisposition {
  switch (settledReason(call)) {
    case "failed":
      return "failed";
    case "rejected":
      return "rejected";
    case "local":
    case "remote":
      return "ended";
  }
}

const FAILED_CAUSE_WORDS = [
  "busy",
  "no-answer",
  "no_answer",
  "no_user_response",
  "reject",
  "forbidden",
  "timeout",
  "unallocated",
  "error",
  "fail",
  "cancel",
];

/** The state shown in the recent-calls list for a call with this disposition and cause. */
export function recentCallState(disposition: string | null, cause: string | null): RecentCallState {
  if (disposition !== null && disposition !== "ended") return "failed";
  const lowered = (cause ?? "").toLowerCase();
  return FAILED_CAUSE_WORDS.some((word) => lowered.includes(word)) ? "failed" : "ended";
}
