import { PHONE_LABELS, type NewPhoneNumber, type PhoneLabel } from "@/contracts/api/contacts.schemas";
import { parsePhoneInput } from "@/shared/contacts/phone-input";

// The contact and organisation forms' rules, apart from the screens.

export interface NumberDraft {
  key: string;
  text: string;
  label: PhoneLabel;
}

export const PHONE_LABEL_TEXTS: Record<PhoneLabel, string> = {
  mobile: "Mobile",
  work: "Work",
  home: "Home",
  main: "Main",
  other: "Other",
};

export const LABEL_OPTIONS = PHONE_LABELS.map((value) => ({ value, text: PHONE_LABEL_TEXTS[value] }));

export const NUMBER_INVALID = "Enter a phone number with its area code, such as (415) 555-0142.";
export const NUMBER_TWICE = "This number is already in the list.";
export const NAME_REQUIRED = "Enter a name.";
export const EMAIL_INVALID = "Enter an email address such as name@example.com.";

export interface NumbersCheck {
  numbers: NewPhoneNumber[];
  /** Per draft key, what is wrong with it. */
  errors: Record<string, string>;
}

/** The typed numbers as E.164 with their labels; empty rows are left out. */
export function checkNumbers(drafts: readonly NumberDraft[]): NumbersCheck {
  const numbers: NewPhoneNumber[] = [];
  const errors: Record<string, string> = {};
  const seen = new Set<string>();
  for (const draft of drafts) {
    if (draft.text.trim() === "") continue;
    const e164 = parsePhoneInput(draft.text);
    if (!e164) errors[draft.key] = NUMBER_INVALID;
    else if (seen.has(e164)) errors[draft.key] = NUMBER_TWICE;
    else {
      seen.add(e164);
      numbers.push({ e164, label: draft.label });
    }
  }
  return { numbers, errors };
}

export function checkName(name: string): string | null {
  return name.trim() === "" ? NAME_REQUIRED : null;
}

/** The e-mail to store (null when left empty), or an error text. */
export function checkEmail(email: string): { email: string | null } | { error: string } {
  const trimmed = email.trim();
  if (trimmed === "") return { email: null };
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(trimmed) ? { email: trimmed } : { error: EMAIL_INVALID };
}

/** Two letters for an avatar: the first letters of the first and last words. */
export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  const first = words[0]?.[0] ?? "";
  const last = words.length > 1 ? (words[words.length - 1]?.[0] ?? "") : "";
  return (first + last).toUpperCase() || "?";
}
