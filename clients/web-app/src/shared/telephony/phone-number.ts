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

// A number put into the dialler for the user to call: the display form when it dials the same number
// again ("(555) 123-4567"), else the international form ("+44 20 7946 0958").
export function formatNumberForDialEntry(number: string): string {
  const trimmed = number.trim();
  const shown = formatNumberForDisplay(trimmed);
  const again = normaliseDialNumber(shown);
  const wanted = normaliseDialNumber(trimmed);
  if (again.ok && wanted.ok && again.number === wanted.number) return shown;
  return parsePhoneNumberFromString(trimmed)?.formatInternational() ?? trimmed;
}

// Text that is nothing but a phone number (a caller-ID name can be one).
const NUMBER_ONLY = /^\+?[\d\s().-]*\d[\d\s().-]*$/;

export interface PartyLabels {
  // The name to show first, or null when there is none beyond the number.
  name: string | null;
  number: string;
}

// Who is on the other end, as a person reads it: a name (a caller-ID name that is only a number
// follows the number rule), and the number; the name is left out when it says no more than the number.
export function partyLabels(name: string | null | undefined, number: string): PartyLabels {
  const shownNumber = formatNumberForDisplay(number);
  const trimmed = name?.trim() ?? "";
  const shownName = NUMBER_ONLY.test(trimmed) ? formatNumberForDisplay(trimmed) : trimmed;
  return { name: shownName === "" || shownName === shownNumber ? null : shownName, number: shownNumber };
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
