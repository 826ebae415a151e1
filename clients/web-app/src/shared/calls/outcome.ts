// How an ended call is summed up for call reports and the recent-calls list.

export type EndReason = "local" | "remote" | "rejected" | "failed";
export type EndDisposition = "ended" | "rejected" | "failed";
export type RecentCallState = "ended" | "failed";

export interface EndedCallFacts {
  reason: EndReason;
  /** The end cause's code, when the adapter knew one. */
  causeCode?: string | null;
  /** Whether the call was ever connected. */
  connected: boolean;
}

export function hangupCause(call: EndedCallFacts): string {
  if (call.causeCode) return call.causeCode;
  switch (call.reason) {
    case "failed":
      return "failed";
    case "rejected":
      return "no_answer";
    case "local":
    case "remote":
      return call.connected ? "normal_clearing" : "no_answer";
  }
}

export function endDisposition(reason: EndReason): EndDisposition {
  switch (reason) {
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
