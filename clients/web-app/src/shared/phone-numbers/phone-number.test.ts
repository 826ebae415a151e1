import { describe, expect, it } from "vitest";
import { formatNumberForDialEntry, formatNumberForDisplay, loadNumberRules, normaliseDialNumber, partyLabels } from "./phone-number";

describe("numbers for display", () => {
  it("shows a number outside North America as written until the numbering plans have loaded", async () => {
    expect(formatNumberForDisplay("+15551234567")).toBe("(555) 123-4567");
    expect(formatNumberForDisplay(" +442079460958")).toBe("+442079460958");
    expect(formatNumberForDialEntry("+442079460958")).toBe("+442079460958");
    await loadNumberRules();
  });

  it.each([
    ["+15551234567", "(555) 123-4567"],
    [" +15551234567 ", "(555) 123-4567"],
    ["+442079460958", "020 7946 0958"],
    ["alice", "alice"],
    ["  1001 ", "1001"],
  ])("%j shows as %j", (number, expected) => {
    expect(formatNumberForDisplay(number)).toBe(expected);
  });
});

describe("dialled text", () => {
  it.each([
    ["(555) 123-4567", { ok: true, number: "+15551234567" }],
    ["+44 20 7946 0958", { ok: true, number: "+442079460958" }],
    ["911", { ok: true, number: "911" }],
    [" 933 ", { ok: true, number: "933" }],
    ["12", { ok: false, text: '"12" doesn\'t look like a dialable number.' }],
    [" hello ", { ok: false, text: '"hello" doesn\'t look like a dialable number.' }],
  ])("%j dials %j", async (input, expected) => {
    expect(await normaliseDialNumber(input)).toEqual(expected);
  });
});

describe("numbers put into the dialler", () => {
  it.each([
    ["+15550100100", "(555) 010-0100"],
    ["+442079460958", "+44 20 7946 0958"],
    ["911", "911"],
    ["1001", "1001"],
  ])("%j goes in as %j", async (number, expected) => {
    expect(formatNumberForDialEntry(number)).toBe(expected);
    expect(await normaliseDialNumber(expected)).toEqual(await normaliseDialNumber(number));
  });
});

describe("the other party", () => {
  it.each<[string | undefined, string, { name: string | null; number: string }]>([
    ["Priya Patel", "+14155550142", { name: "Priya Patel", number: "(415) 555-0142" }],
    [" Priya Patel ", "+14155550142", { name: "Priya Patel", number: "(415) 555-0142" }],
    [undefined, "+15550100100", { name: null, number: "(555) 010-0100" }],
    ["", "+15550100100", { name: null, number: "(555) 010-0100" }],
    ["+15550100100", "+15550100100", { name: null, number: "(555) 010-0100" }],
    ["+15550100100", "unknown", { name: "(555) 010-0100", number: "unknown" }],
    ["(555) 010-0100", "+15550100100", { name: null, number: "(555) 010-0100" }],
    ["Line 2", "1001", { name: "Line 2", number: "1001" }],
  ])("%j calling from %j reads %j", (name, number, expected) => {
    expect(partyLabels(name, number)).toEqual(expected);
  });
});
