// How a recent call reads in the list.
import type { RecentCall } from "./recents-merge";
import { dateFormat } from "@/shared/time/date-format";

export type RecentCallOutcome =
  | "in-progress"
  | "incoming"
  | "outgoing"
  | "missed"
  | "declined"
  | "cancelled"
  | "busy"
  | "no-answer"
  | "failed";

const OUTCOME_TEXTS: Record<RecentCallOutcome, string> = {
  "in-progress": "In progress",
  incoming: "Incoming",
  outgoing: "Outgoing",
  missed: "Missed",
  declined: "Declined",
  cancelled: "Cancelled",
  busy: "Busy",
  "no-answer": "No answer",
  failed: "Failed",
};

const NO_ANSWER_CAUSE = /no.?answer|no_user_response|timeout/;

// What happened to the call: an answered call by its direction; an unanswered inbound call missed,
// unless this side declined it (disposition "rejected"); an unanswered outbound call cancelled here,
// busy, failed, or simply not answered.
export function recentCallOutcome(call: RecentCall): RecentCallOutcome {
  if (!call.ended) return "in-progress";
  if (call.answered) return call.direction === "inbound" ? "incoming" : "outgoing";
  const cause = (call.hangupCause ?? "").toLowerCase();
  if (call.direction === "inbound") return call.endDisposition === "rejected" ? "declined" : "missed";
  if (cause.includes("cancel")) return "cancelled";
  if (cause.includes("busy")) return "busy";
  if (call.endDisposition === "ended" && (call.state === "ended" || NO_ANSWER_CAUSE.test(cause))) return "no-answer";
  return "failed";
}

export function recentCallOutcomeText(outcome: RecentCallOutcome): string {
  return OUTCOME_TEXTS[outcome];
}

/** Calls that went wrong, as against those the person ended on purpose or that went fine. */
export function outcomeIsTrouble(outcome: RecentCallOutcome): boolean {
  return outcome === "missed" || outcome === "busy" || outcome === "no-answer" || outcome === "failed";
}

/** "45 s", "2 min 05 s", "1 h 02 min"; empty for an unanswered call. */
export function recentCallDuration(seconds: number | null): string {
  if (seconds === null) return "";
  if (seconds < 60) return `${seconds} s`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min ${String(seconds % 60).padStart(2, "0")} s`;
  return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, "0")} min`;
}

/** The time of day for a call of today, else the day. */
export function recentCallWhen(startedAt: string, now: Date, locale?: string): string {
  const at = new Date(startedAt);
  if (Number.isNaN(at.getTime())) return "";
  const sameDay = at.toDateString() === now.toDateString();
  return dateFormat(locale, sameDay ? { hour: "numeric", minute: "2-digit" } : { month: "short", day: "numeric" }).format(at);
}
