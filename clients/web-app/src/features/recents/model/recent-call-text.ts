// How a recent call reads in the list.
import type { RecentCall } from "./recents-merge";

export function recentCallOutcome(call: RecentCall): string {
  if (!call.ended) return "In progress";
  if (call.state === "failed") return call.direction === "inbound" ? "Missed" : "Failed";
  return call.direction === "inbound" ? "Incoming" : "Outgoing";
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
  return new Intl.DateTimeFormat(locale, sameDay ? { hour: "numeric", minute: "2-digit" } : { month: "short", day: "numeric" }).format(at);
}
