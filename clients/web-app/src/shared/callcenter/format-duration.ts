import { formatClock } from "@/shared/time/format-time";

// A duration in milliseconds as m:ss, or h:mm:ss from an hour on.
export function formatDuration(ms: number): string {
  return formatClock(ms / 1000);
}
