import { describe, expect, it } from "vitest";
import { firstWordHoldOn } from "./hold-switch";

describe("the first-word hold's switch", () => {
  it.each([
    ["on", { isError: false, features: { firstWordHold: true } }, true],
    ["off", { isError: false, features: { firstWordHold: false } }, false],
    ["not a boolean", { isError: false, features: { firstWordHold: "true" } }, false],
    ["absent", { isError: false, features: {} }, false],
    ["not read yet", { isError: false, features: undefined }, false],
    ["a failed read, even after an earlier on", { isError: true, features: { firstWordHold: true } }, false],
  ])("%s", (_name, read, on) => {
    expect(firstWordHoldOn(read)).toBe(on);
  });
});
