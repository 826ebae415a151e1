// Times and durations as the user's locale writes them.

import { dateFormat } from "./date-format";

function valid(iso: string): Date | null {
  const at = new Date(iso);
  return Number.isNaN(at.getTime()) ? null : at;
}

/** "3:04 PM" today, "Mar 2" this year, "Mar 2, 2025" before. */
export function formatShortTime(iso: string, now: Date = new Date(), locale?: string): string {
  const at = valid(iso);
  if (!at) return "";
  if (at.toDateString() === now.toDateString()) return dateFormat(locale, { hour: "numeric", minute: "2-digit" }).format(at);
  if (at.getFullYear() === now.getFullYear()) return dateFormat(locale, { month: "short", day: "numeric" }).format(at);
  return dateFormat(locale, { year: "numeric", month: "short", day: "numeric" }).format(at);
}

/** The day and time in full: "Mar 2, 2026, 3:04 PM". */
export function formatDateTime(iso: string, locale?: string): string {
  const at = valid(iso);
  return at ? dateFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(at) : "";
}

/** "0:42", "12:05", "1:02:05". */
export function formatClock(totalSeconds: number): string {
  const seconds = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = String(seconds % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}
