import { parsePhoneNumberFromString } from "libphonenumber-js/max";

// The number rules of dial intents, on the phone-number library's full metadata (loaded only when
// an intent is taken). Numbers without a country code are read as North American.

const DEFAULT_COUNTRY = "US";

// Area codes that never reach one geographic line: service codes, personal numbers, premium and
// toll-free numbers.
const EXCLUDED_AREA_CODES = new Set([
  "456", "500", "521", "522", "523", "524", "525", "526", "527", "528", "529", "533", "544", "566", "577", "588",
  "600", "622", "700", "710", "900",
  "800", "833", "844", "855", "866", "877", "888",
]);
const EXCLUDED_EXCHANGES = new Set(["976"]);
const GEOGRAPHIC_TYPES = new Set(["FIXED_LINE", "MOBILE", "FIXED_LINE_OR_MOBILE"]);
const NANP = /^\+1(\d{3})(\d{3})\d{4}$/;

// The number in E.164 when it is a valid phone number; null otherwise (so "911", which the
// library would read as "+1911", is no number here).
export function dialableE164(raw: string): string | null {
  const parsed = parsePhoneNumberFromString(raw, DEFAULT_COUNTRY);
  return parsed && parsed.isValid() ? parsed.number : null;
}

// A North American geographic number: the only kind a confirmed request may call by itself.
export function autoCallableNumber(e164: string): boolean {
  const nanp = NANP.exec(e164);
  if (!nanp) return false;
  const [, area, exchange] = nanp as unknown as [string, string, string];
  if (EXCLUDED_AREA_CODES.has(area) || EXCLUDED_EXCHANGES.has(exchange)) return false;
  const parsed = parsePhoneNumberFromString(e164);
  if (!parsed || !parsed.isValid()) return false;
  if (parsed.country !== "US" && parsed.country !== "CA") return false;
  const type = parsed.getType();
  return type !== undefined && GEOGRAPHIC_TYPES.has(type);
}
