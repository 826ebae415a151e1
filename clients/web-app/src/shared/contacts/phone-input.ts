import { parsePhoneNumberFromString } from "libphonenumber-js";

// Numbers as people type them into forms; typed without a country code they are read as North
// American. (Display goes through phone-numbers/phone-number's formatNumberForDisplay.)
const DEFAULT_COUNTRY = "US";
const E164 = /^\+[1-9]\d{6,14}$/;

export function isE164(text: string): boolean {
  return E164.test(text);
}

/** A typed number in E.164, or null when it can't be one (too short, letters, an unknown country). */
export function parsePhoneInput(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "" || /[a-z]/i.test(trimmed)) return null;
  const parsed = parsePhoneNumberFromString(trimmed, DEFAULT_COUNTRY);
  if (!parsed || !parsed.isPossible()) return null;
  return isE164(parsed.number) ? parsed.number : null;
}
