import { describe, expect, it } from "vitest";
import { base64Encode } from "./base64";

describe("base64Encode", () => {
  it.each([
    ["nothing", 0],
    ["one byte", 1],
    ["two bytes", 2],
    ["three bytes", 3],
    ["one block and one byte", 3 * 262_144 + 1],
    ["two blocks and two bytes", 2 * 3 * 262_144 + 2],
  ])("encodes %s as Node does", (_name, length) => {
    const body = Uint8Array.from({ length }, (_, i) => (i * 7919 + (i >> 8)) % 256);
    expect(base64Encode(body)).toBe(Buffer.from(body).toString("base64"));
  });

  it("encodes every byte value in every position of a triple", () => {
    const body = Uint8Array.from({ length: 3 * 256 }, (_, i) => (i % 3 === 0 ? i / 3 : i % 3 === 1 ? 255 - ((i - 1) / 3) : ((i - 2) / 3) ^ 0x5a));
    expect(base64Encode(body)).toBe(Buffer.from(body).toString("base64"));
  });
});
