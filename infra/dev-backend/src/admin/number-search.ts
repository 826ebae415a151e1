// Numbers offered by the development back-end's "carrier": made up from the search's filters, so
// every search with a plausible area code has results, and the same query gives the same numbers.
import type { AvailableNumber, NumberSearchQuery, NumberType } from "../../../../clients/web-app/src/contracts/api/numbers.schemas";

export const SEARCH_COUNTRIES = [
  { code: "US", name: "United States", types: ["local", "toll_free", "mobile"] as NumberType[] },
  { code: "CA", name: "Canada", types: ["local", "toll_free"] as NumberType[] },
  { code: "GB", name: "United Kingdom", types: ["local", "mobile"] as NumberType[] },
];

const LOCALITIES: Record<string, Array<{ areaCode: string; locality: string; region: string }>> = {
  US: [
    { areaCode: "415", locality: "San Francisco", region: "CA" },
    { areaCode: "212", locality: "New York", region: "NY" },
    { areaCode: "312", locality: "Chicago", region: "IL" },
    { areaCode: "617", locality: "Boston", region: "MA" },
    { areaCode: "512", locality: "Austin", region: "TX" },
  ],
  CA: [
    { areaCode: "416", locality: "Toronto", region: "ON" },
    { areaCode: "604", locality: "Vancouver", region: "BC" },
  ],
  GB: [
    { areaCode: "20", locality: "London", region: "England" },
    { areaCode: "161", locality: "Manchester", region: "England" },
  ],
};

const PRICES: Record<NumberType, { monthly: string; upfront: string }> = {
  local: { monthly: "1.00", upfront: "1.00" },
  toll_free: { monthly: "2.00", upfront: "2.00" },
  mobile: { monthly: "1.50", upfront: "1.50" },
};

function matches(value: string, wanted: string | undefined): boolean {
  return !wanted || value.toLowerCase().includes(wanted.trim().toLowerCase());
}

export function searchNumbers(query: NumberSearchQuery, taken: (e164: string) => boolean): AvailableNumber[] {
  const limit = query.limit ?? 10;
  const country = SEARCH_COUNTRIES.find((c) => c.code === query.country);
  if (!country || !country.types.includes(query.type)) return [];
  const places =
    query.type === "toll_free"
      ? [{ areaCode: "833", locality: null, region: null }]
      : (LOCALITIES[country.code] ?? []).filter(
          (p) => (!query.areaCode || p.areaCode === query.areaCode) && matches(p.locality, query.locality) && matches(p.region, query.region),
        );
  const dial = country.code === "GB" ? "+44" : "+1";
  const found: AvailableNumber[] = [];
  for (const place of places) {
    for (let i = 0; i < 40 && found.length < limit; i++) {
      const subscriber = country.code === "GB" ? `7946${String(100 + i * 7).padStart(4, "0")}` : `555${String(1200 + i * 37).padStart(4, "0")}`;
      const e164 = `${dial}${query.type === "mobile" && country.code === "GB" ? "7" : place.areaCode}${subscriber}`;
      if (taken(e164)) continue;
      if (query.contains && !e164.slice(1).includes(query.contains.replace(/[^0-9]/g, "") || "\u0000")) continue;
      found.push({
        e164,
        type: query.type,
        country: country.code,
        region: place.region,
        locality: place.locality,
        capabilities: country.code === "US" || country.code === "CA" ? ["voice", "sms"] : ["voice"],
        monthlyPrice: { amount: PRICES[query.type].monthly, currency: "USD" },
        upfrontPrice: { amount: PRICES[query.type].upfront, currency: "USD" },
      });
    }
  }
  return found;
}

// Addresses the places look-up knows (a stand-in for the maps service).
export const KNOWN_PLACES = [
  { placeId: "place_market", line1: "1 Market Street", locality: "San Francisco", region: "CA", postalCode: "94105", country: "US" },
  { placeId: "place_mission", line1: "500 Mission Street", locality: "San Francisco", region: "CA", postalCode: "94105", country: "US" },
  { placeId: "place_broadway", line1: "1600 Broadway", locality: "New York", region: "NY", postalCode: "10019", country: "US" },
  { placeId: "place_wacker", line1: "233 South Wacker Drive", locality: "Chicago", region: "IL", postalCode: "60606", country: "US" },
  { placeId: "place_boylston", line1: "800 Boylston Street", locality: "Boston", region: "MA", postalCode: "02199", country: "US" },
  { placeId: "place_congress", line1: "100 Congress Avenue", locality: "Austin", region: "TX", postalCode: "78701", country: "US" },
  { placeId: "place_king", line1: "100 King Street West", locality: "Toronto", region: "ON", postalCode: "M5X 1A9", country: "CA" },
];

export function placeText(place: (typeof KNOWN_PLACES)[number]): { text: string; secondaryText: string } {
  return { text: place.line1, secondaryText: `${place.locality}, ${place.region} ${place.postalCode}, ${place.country}` };
}
