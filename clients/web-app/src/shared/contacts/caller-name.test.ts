// @vitest-environment node
import { describe, expect, it } from "vitest";
import { callerLine, callerName } from "./caller-name";

const priya = { name: "Priya Patel", organizations: [{ organizationId: "o1", name: "Northwind Traders", role: null }] };

describe("the caller's name, one for every place that shows it", () => {
  it.each<[string, Parameters<typeof callerName>, string, ReturnType<typeof callerName>]>([
    [
      "a contact with an organisation, before the caller-ID name",
      ["+14155550142", "WIRELESS CALLER", priya],
      "Priya Patel · Northwind Traders",
      { name: "Priya Patel", number: "(415) 555-0142", organization: "Northwind Traders" },
    ],
    [
      "a contact without an organisation",
      ["+14155550142", undefined, { name: "Priya Patel", organizations: [] }],
      "Priya Patel",
      { name: "Priya Patel", number: "(415) 555-0142", organization: null },
    ],
    ["the caller-ID name without a contact", ["+15551234567", " Ada Lovelace ", null], "Ada Lovelace", { name: "Ada Lovelace", number: "(555) 123-4567", organization: null }],
    ["the number alone", ["+14155550142", undefined, null], "(415) 555-0142", { name: null, number: "(415) 555-0142", organization: null }],
    ["a caller-ID name that is the number", ["+15550100100", "+15550100100", null], "(555) 010-0100", { name: null, number: "(555) 010-0100", organization: null }],
  ])("%s", (_name, args, line, parts) => {
    expect(callerName(...args)).toEqual(parts);
    expect(callerLine(callerName(...args))).toBe(line);
  });
});
