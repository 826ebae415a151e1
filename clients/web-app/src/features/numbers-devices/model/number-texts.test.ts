import { describe, expect, it } from "vitest";
import { isolated } from "@/shared/text/outside-text";
import type { AvailableNumber } from "@/contracts/api/numbers.schemas";
import { inboundRouteText, purchaseCost, searchQueryOf } from "./number-texts";

const offer = (upfront: string, monthly: string, currency = "USD"): AvailableNumber => ({
  e164: "+14155551200",
  type: "local",
  country: "US",
  region: "CA",
  locality: "San Francisco",
  capabilities: ["voice"],
  upfrontPrice: { amount: upfront, currency },
  monthlyPrice: { amount: monthly, currency },
});

describe("number texts", () => {
  it.each([
    ["one number", [offer("1.00", "1.00")], { upfront: "$1.00", monthly: "$1.00" }],
    ["sums in cents", [offer("0.10", "1.15"), offer("0.20", "2.15")], { upfront: "$0.30", monthly: "$3.30" }],
    ["mixed currencies have no total", [offer("1.00", "1.00"), offer("1.00", "1.00", "EUR")], null],
    ["nothing chosen", [], null],
  ])("costs %s", (_name, numbers, expected) => {
    expect(purchaseCost(numbers)).toEqual(expected);
  });

  it.each([
    [{ mode: "assignee" as const }, "Alex Agent", `Rings ${isolated("Alex Agent")}`],
    [{ mode: "assignee" as const }, null, "Rings nobody (unassigned)"],
    [{ mode: "call-handling" as const }, null, "Follows its call handling in Numbers"],
    [{ mode: "voice-agent" as const, agentId: "va_1" }, null, `Answered by ${isolated("Front desk")}`],
    [{ mode: "voice-agent" as const, agentId: "va_2" }, null, "Answered by a voice agent"],
  ])("says where %o calls go", (inbound, assignee, text) => {
    expect(inboundRouteText(inbound, assignee, (id) => (id === "va_1" ? "Front desk" : undefined))).toBe(text);
  });

  it("leaves blank filters out of the search and keeps only the area code's digits", () => {
    expect(searchQueryOf({ country: "US", type: "local", region: " ", locality: "San Francisco ", areaCode: "(415)", contains: "12-3", limit: 10 })).toEqual({
      country: "US",
      type: "local",
      region: undefined,
      locality: "San Francisco",
      areaCode: "415",
      contains: "123",
      limit: 10,
    });
  });
});
