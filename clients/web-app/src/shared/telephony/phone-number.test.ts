import { describe, expect, it } from "vitest";
import { formatNumberForDisplay, normaliseDialNumber } from "./phone-number";

describe("numbers for display", () => {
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
  ])("%j dials %j", (input, expected) => {
    expect(normaliseDialNumber(input)).toEqual(expected);
  });
});
