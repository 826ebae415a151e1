import { parsePhoneNumberFromString } from "libphonenumber-js";

// Phone numbers as people type and read them. Numbers typed without a country code are read as
// North American.
const DEFAULT_COUNTRY = "US";
const NANP_E164 = /^\+1(\d{3})(\d{3})(\d{4})$/;
const E164 = /^\+[1-9]\d{6,14}$/;

/** A number for display: +1 and ten digits as "(415) 555-0142"; others in the library's national form when that differs from the input; else the input trimmed. */
export function formatPhoneNumber(number: string): string {
  const trimmed = number.trim();
  const nanp = NANP_E164.exec(trimmed);
  if (nanp) return `(${nanp[1]}) ${nanp[2]}-${nanp[3]}`;
  const national = parsePhoneNumberFromString(trimmed)?.formatNational();
  return national && national !== number ? national : trimmed;
}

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
