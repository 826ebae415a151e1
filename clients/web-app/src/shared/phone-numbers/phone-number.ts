import type * as NumberRulesModule from "libphonenumber-js";
import { useSyncExternalStore } from "react";

// Numbers typed without a country code are read as North American.
const DEFAULT_COUNTRY = "US";
const EMERGENCY_NUMBERS = new Set(["911", "933"]);
const NANP_E164 = /^\+1(\d{3})(\d{3})(\d{4})$/;

// The number library is mostly the world's numbering plans: it loads after the page's start
// (loadNumberRules), and until then a number outside North America shows as written.
type NumberRules = typeof NumberRulesModule;
let rules: NumberRules | null = null;
let loading: Promise<NumberRules> | null = null;
const listeners = new Set<() => void>();

export function loadNumberRules(): Promise<NumberRules> {
  loading ??= import("libphonenumber-js").then(
    (loaded) => {
      rules = loaded;
      for (const listener of [...listeners]) listener();
      return loaded;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

// The plans, or null while they load (asking for them).
function loadedRules(): NumberRules | null {
  if (!rules) void loadNumberRules().catch(() => {});
  return rules;
}

// For components that show numbers: renders again once the numbering plans are here.
export function useNumberRulesLoaded(): boolean {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => rules !== null,
  );
}

// A number for display: +1 and ten digits as "(555) 123-4567"; others in the library's national
// form when that differs from the input; else the input trimmed.
export function formatNumberForDisplay(number: string): string {
  const trimmed = number.trim();
  const nanp = NANP_E164.exec(trimmed);
  if (nanp) return `(${nanp[1]}) ${nanp[2]}-${nanp[3]}`;
  const national = loadedRules()?.parsePhoneNumberFromString(trimmed)?.formatNational();
  return national && national !== number ? national : trimmed;
}

// A number put into the dialler for the user to call: the display form when it dials the same number
// again ("(555) 123-4567"), else the international form ("+44 20 7946 0958"); as written while the
// numbering plans load.
export function formatNumberForDialEntry(number: string): string {
  const trimmed = number.trim();
  const shown = formatNumberForDisplay(trimmed);
  const plans = loadedRules();
  if (!plans) return NANP_E164.test(trimmed) ? shown : trimmed;
  const again = dialNumberWith(plans, shown);
  const wanted = dialNumberWith(plans, trimmed);
  if (again.ok && wanted.ok && again.number === wanted.number) return shown;
  return plans.parsePhoneNumberFromString(trimmed)?.formatInternational() ?? trimmed;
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

// A typed number as E.164 when it can be one (read as North American without a country code), or
// null. Until the numbering plans are here only North American numbers are read, and they load.
export function possibleNumber(text: string): string | null {
  const trimmed = text.trim();
  const plans = loadedRules();
  if (plans) {
    const parsed = plans.parsePhoneNumberFromString(trimmed, DEFAULT_COUNTRY);
    return parsed && parsed.isPossible() ? parsed.number : null;
  }
  const digits = trimmed.replace(/\D/g, "");
  if (!trimmed.startsWith("+") && digits.length === 10) return `+1${digits}`;
  if (digits.length === 11 && digits.startsWith("1")) return `+${digits}`;
  return null;
}

export const NUMBER_RULES_UNAVAILABLE_TEXT = "The number could not be checked. Check your connection, then try again.";

export type DialNumber = { ok: true; number: string } | { ok: false; text: string };

function dialNumberWith(plans: NumberRules, input: string): DialNumber {
  const trimmed = input.trim();
  if (EMERGENCY_NUMBERS.has(trimmed)) return { ok: true, number: trimmed };
  const parsed = plans.parsePhoneNumberFromString(trimmed, DEFAULT_COUNTRY);
  if (parsed && parsed.isPossible()) return { ok: true, number: parsed.number };
  return { ok: false, text: `"${trimmed}" doesn't look like a dialable number.` };
}

// The dialled text as the number to call: E.164, or "911" and "933" as typed.
export async function normaliseDialNumber(input: string): Promise<DialNumber> {
  return dialNumberWith(await loadNumberRules(), input);
}
