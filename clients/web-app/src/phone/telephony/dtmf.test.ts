import { describe, expect, it } from "vitest";
import { dtmfDigits } from "./dtmf";

describe("keypad digits", () => {
  it.each([
    ["12 #a", "12#"],
    ["*0#", "*0#"],
    [" 5\t6\n", "56"],
    ["abc+()-", ""],
    ["١٢", ""],
  ])("%j sends %j", (input, expected) => {
    expect(dtmfDigits(input)).toBe(expected);
  });
});
