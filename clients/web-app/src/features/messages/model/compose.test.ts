import { describe, expect, it } from "vitest";
import { signaturePlaceholder } from "./compose";

describe("the signature's example", () => {
  it.each<[string, string | undefined]>([
    ["Olivia Owner", "— Olivia Owner"],
    ["  Ada  ", "— Ada"],
    ["", undefined],
  ])("for %j", (name, placeholder) => {
    expect(signaturePlaceholder(name)).toBe(placeholder);
  });
});
