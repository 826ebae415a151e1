import { describe, expect, it } from "vitest";
import { cleanOutsideValue, isolated, sentenceParts, withoutDirectionControls } from "./outside-text";

const [LRE, RLE, PDF, LRO, RLO, LRI, RLI, FSI, PDI] = ["\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"];

describe("outside text", () => {
  it.each([
    ["a plain name", "Priya Patel", "Priya Patel"],
    ["a right-to-left override in a caller name", `Eve ${RLO}live`, "Eve live"],
    ["an override closed again", `${LRO}abc${PDF} def`, "abc def"],
    ["embeddings", `${LRE}a${RLE}b${PDF}${PDF}`, "ab"],
    ["isolates, open or closed", `${LRI}a${PDI}${RLI}b${FSI}c`, "abc"],
    ["the implicit marks stay", "a\u200Eb\u200Fc\u061Cd", "a\u200Eb\u200Fc\u061Cd"],
    ["right-to-left script stays", "مرحبا שלום", "مرحبا שלום"],
    ["line breaks stay", "line one\nline two", "line one\nline two"],
  ])("takes the direction controls out of %s", (_, text, expected) => {
    expect(withoutDirectionControls(text)).toBe(expected);
  });

  it("cleans every string of a reply, keys included, and nothing else", () => {
    const reply = { [`na${RLO}me`]: `Evil ${RLO}ppa`, count: 3, ok: true, none: null, list: [`${RLI}x`, 1, { y: `z${PDF}` }] };
    expect(cleanOutsideValue(reply)).toEqual({ name: "Evil ppa", count: 3, ok: true, none: null, list: ["x", 1, { y: "z" }] });
    expect(cleanOutsideValue(`${RLO}text`)).toBe("text");
    expect(cleanOutsideValue(7)).toBe(7);
  });

  it("isolates outside text placed in a sentence, without its own controls", () => {
    expect(isolated(`Eve ${RLO}live${PDI}`)).toBe(`${FSI}Eve live${PDI}`);
    expect(`Delete ${isolated("محمد")}?`).toBe(`Delete ${FSI}محمد${PDI}?`);
  });

  it.each([
    ["a sentence without outside text", "No connected apps", [{ text: "No connected apps", outside: false }]],
    [
      "a name inside a sentence",
      `Delete ${isolated("Ann")}?`,
      [
        { text: "Delete ", outside: false },
        { text: "Ann", outside: true },
        { text: "?", outside: false },
      ],
    ],
    [
      "two names and a name at the start",
      `${isolated("Ann")} and ${isolated("Bo")}`,
      [
        { text: "Ann", outside: true },
        { text: " and ", outside: false },
        { text: "Bo", outside: true },
      ],
    ],
    ["a mark left open", `Rings ${FSI}Ann`, [{ text: "Rings ", outside: false }, { text: "Ann", outside: true }]],
    ["nothing", "", []],
  ])("cuts %s into its parts", (_, sentence, parts) => {
    expect(sentenceParts(sentence)).toEqual(parts);
  });
});
