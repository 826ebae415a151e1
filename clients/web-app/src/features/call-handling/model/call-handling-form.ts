import { parsePhoneNumberFromString } from "libphonenumber-js";
import {
  type CallHandling,
  type CallHandlingUpdate,
  type ForwardingMode,
  type Weekday,
  WEEKDAYS,
  type WorkingHours,
} from "@/contracts/api/call-handling.schemas";

// The call-handling form: what the user edits, whether it differs from what is saved, what is
// wrong with it, and the requests that save it.

export interface DayHours {
  on: boolean;
  start: string;
  end: string;
}

export interface CallHandlingForm {
  voicemailEnabled: boolean;
  ringSeconds: number;
  hoursEnabled: boolean;
  timezone: string;
  days: Record<Weekday, DayHours>;
  forwardingMode: ForwardingMode;
  forwardingNumber: string;
}

export const RING_SECONDS_CHOICES = [10, 15, 20, 25, 30, 45, 60] as const;

export const DAY_LABELS: Record<Weekday, string> = {
  mon: "Monday",
  tue: "Tuesday",
  wed: "Wednesday",
  thu: "Thursday",
  fri: "Friday",
  sat: "Saturday",
  sun: "Sunday",
};

export const FORM_TEXTS = {
  numberNeeded: "Enter the number to forward calls to.",
  numberInvalid: "That phone number isn't valid. Check it and try again.",
  hoursNeeded: "Choose at least one working day.",
  dayOrder: "A working day must end after it starts.",
  outsideHoursNeedsHours: "Set working hours to forward calls outside them.",
} as const;

const WORKDAY_DEFAULT: DayHours = { on: true, start: "09:00", end: "17:00" };
const DAY_OFF_DEFAULT: DayHours = { on: false, start: "09:00", end: "17:00" };

export function defaultTimezone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}

export function formFromSettings(settings: CallHandling, timezone = defaultTimezone()): CallHandlingForm {
  const hours = settings.workingHours;
  const days = Object.fromEntries(
    WEEKDAYS.map((day) => {
      if (!hours) return [day, day === "sat" || day === "sun" ? DAY_OFF_DEFAULT : WORKDAY_DEFAULT];
      const set = hours.days.find((d) => d.day === day);
      return [day, set ? { on: true, start: set.start, end: set.end } : DAY_OFF_DEFAULT];
    }),
  ) as Record<Weekday, DayHours>;
  return {
    voicemailEnabled: settings.voicemail.enabled,
    ringSeconds: settings.voicemail.ringSeconds,
    hoursEnabled: hours !== null,
    timezone: hours?.timezone ?? timezone,
    days,
    forwardingMode: settings.forwarding.mode,
    forwardingNumber: settings.forwarding.number ?? "",
  };
}

export function formsEqual(a: CallHandlingForm, b: CallHandlingForm): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export type FormErrors = Partial<Record<"forwardingNumber" | "hours" | "forwardingMode", string>>;

// Numbers typed without a country code are read as North American.
function forwardingE164(text: string): string | null {
  const parsed = parsePhoneNumberFromString(text.trim(), "US");
  return parsed && parsed.isValid() ? parsed.number : null;
}

export function formErrors(form: CallHandlingForm): FormErrors {
  const errors: FormErrors = {};
  if (form.forwardingMode !== "off") {
    if (form.forwardingNumber.trim() === "") errors.forwardingNumber = FORM_TEXTS.numberNeeded;
    else if (!forwardingE164(form.forwardingNumber)) errors.forwardingNumber = FORM_TEXTS.numberInvalid;
  }
  if (form.hoursEnabled) {
    const on = WEEKDAYS.filter((day) => form.days[day].on);
    if (on.length === 0) errors.hours = FORM_TEXTS.hoursNeeded;
    else if (on.some((day) => form.days[day].start >= form.days[day].end)) errors.hours = FORM_TEXTS.dayOrder;
  }
  if (form.forwardingMode === "outside-hours" && !form.hoursEnabled) errors.forwardingMode = FORM_TEXTS.outsideHoursNeedsHours;
  return errors;
}

export interface SaveRequests {
  update: CallHandlingUpdate;
  // The working hours to store, null to remove them, undefined when they did not change.
  hours: WorkingHours | null | undefined;
}

export function saveRequests(form: CallHandlingForm, saved: CallHandlingForm): SaveRequests {
  const hours: WorkingHours | null = form.hoursEnabled
    ? { timezone: form.timezone, days: WEEKDAYS.filter((day) => form.days[day].on).map((day) => ({ day, ...pick(form.days[day]) })) }
    : null;
  const hoursChanged =
    form.hoursEnabled !== saved.hoursEnabled ||
    (form.hoursEnabled && (form.timezone !== saved.timezone || JSON.stringify(form.days) !== JSON.stringify(saved.days)));
  return {
    update: {
      voicemail: { enabled: form.voicemailEnabled, ringSeconds: form.ringSeconds },
      forwarding:
        form.forwardingMode === "off"
          ? { mode: "off", number: null }
          : { mode: form.forwardingMode, number: forwardingE164(form.forwardingNumber) },
    },
    hours: hoursChanged ? hours : undefined,
  };
}

function pick(day: DayHours): { start: string; end: string } {
  return { start: day.start, end: day.end };
}
