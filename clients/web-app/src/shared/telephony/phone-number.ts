import { parsePhoneNumberFromString } from "libphonenumber-js";

// Numbers typed without a country code are read as North American.
const DEFAULT_COUNTRY = "US";
const EMERGENCY_NUMBERS = new Set(["911", "933"]);
const NANP_E164 = /^\+1(\d{3})(\d{3})(\d{4})$/;

// A number for display: +1 and ten digits as "(555) 123-4567"; others in the library's national
// form when that differs from the input; else the input trimmed.
export function formatNumberForDisplay(number: string): string {
  const trimmed = number.trim();
  const nanp = NANP_E164.exec(trimmed);
  if (nanp) return `(${nanp[1]}) ${nanp[2]}-${nanp[3]}`;
  const parsed = parsePhoneNumberFromString(trimmed);
  const national = parsed?.formatNational();
  return national && national !== number ? national : trimmed;
}

export type DialNumber = { ok: true; number: string } | { ok: false; text: string };

// The dialled text as the number to call: E.164, or "911" and "933" as typed.
export function normaliseDialNumber(input: string): DialNumber {
  const trimmed = input.trim();
  if (EMERGENCY_NUMBERS.has(trimmed)) return { ok: true, number: trimmed };
  const parsed = parsePhoneNumberFromString(trimmed, DEFAULT_COUNTRY);
  if (parsed && parsed.isPossible()) return { ok: true, number: parsed.number };
  return { ok: false, text: `"${trimmed}" doesn't look like a dialable number.` };
}
