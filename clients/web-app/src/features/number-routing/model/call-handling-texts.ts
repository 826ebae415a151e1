import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { type BusinessDay, type BusinessHours, type NumberCallHandling, WEEKDAYS } from "@/contracts/api/number-call-handling.schemas";

export const DAY_LABELS: Record<BusinessDay["day"], string> = {
  mon: "Monday",
  tue: "Tuesday",
  wed: "Wednesday",
  thu: "Thursday",
  fri: "Friday",
  sat: "Saturday",
  sun: "Sunday",
};

// Weekdays 9 to 5 in the given time zone: where a new schedule starts.
export function defaultHours(timezone: string): BusinessHours {
  return {
    timezone,
    days: WEEKDAYS.map((day) => ({ day, open: day !== "sat" && day !== "sun", start: "09:00", end: "17:00" })),
  };
}

// The first day whose closing time is not after its opening, if any.
export function hoursProblem(hours: BusinessHours): string | null {
  const bad = hours.days.find((d) => d.open && d.start >= d.end);
  return bad ? `${DAY_LABELS[bad.day]} must close after it opens.` : null;
}

export function ringText(handling: Pick<NumberCallHandling, "ringTargets" | "strategy" | "ringSeconds">): string {
  const names = handling.ringTargets.map((t) => isolated(t.name));
  if (names.length === 0) return "Rings nobody";
  const who = names.length <= 2 ? names.join(" and ") : `${names.slice(0, 2).join(", ")} and ${names.length - 2} more`;
  const how = names.length > 1 ? (handling.strategy === "in_order" ? " one after another" : " at once") : "";
  return `Rings ${who}${how} for ${handling.ringSeconds} s`;
}

export function hoursText(hours: BusinessHours | null): string {
  if (!hours) return "Open around the clock";
  const open = hours.days.filter((d) => d.open);
  if (open.length === 0) return "Closed every day";
  const first = open[0] as BusinessDay;
  const same = open.every((d) => d.start === first.start && d.end === first.end);
  const days = open.length === 5 && open.every((d) => !["sat", "sun"].includes(d.day)) ? "Weekdays" : `${open.length} days a week`;
  return same ? `${days} ${first.start}–${first.end} (${hours.timezone})` : `${days}, hours vary (${hours.timezone})`;
}

export function unansweredText(handling: Pick<NumberCallHandling, "unanswered" | "ringTargets">, nameOf: (userId: string) => string | undefined): string {
  const { unanswered } = handling;
  switch (unanswered.action) {
    case "voicemail": {
      const owner = unanswered.voicemailUserId ? nameOf(unanswered.voicemailUserId) : undefined;
      return owner ? `Unanswered calls go to ${isolated(owner)}'s voicemail` : "Unanswered calls go to voicemail";
    }
    case "forward":
      return `Unanswered calls are forwarded to ${unanswered.forwardTo ? formatNumberForDisplay(unanswered.forwardTo) : "another number"}`;
    case "hang_up":
      return "Unanswered calls end";
  }
}
