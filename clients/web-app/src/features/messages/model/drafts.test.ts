import { describe, expect, it } from "vitest";
import { DRAFTS_KEY, dropDrafts, readDraft, writeDraft } from "./drafts";

function memory() {
  const map = new Map<string, string>();
  return { map, getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: (k: string) => void map.delete(k) };
}

describe("message drafts", () => {
  it("keeps one text per conversation for the user who typed it, and none for anyone else", () => {
    const storage = memory();
    writeDraft(storage, "u-ada", "c-1", "See you at 3");
    writeDraft(storage, "u-ada", "new", "Hello");
    expect(readDraft(storage, "u-ada", "c-1")).toBe("See you at 3");
    expect(readDraft(storage, "u-ada", "new")).toBe("Hello");
    expect(readDraft(storage, "u-ada", "c-2")).toBe("");
    expect(readDraft(storage, "u-bob", "c-1")).toBe("");

    // Another user's first draft replaces every draft of the one before.
    writeDraft(storage, "u-bob", "c-1", "Mine");
    expect(readDraft(storage, "u-ada", "new")).toBe("");
    expect(readDraft(storage, "u-bob", "c-1")).toBe("Mine");
  });

  it("removes a draft once it is empty, and all of them on a sign-out by choice", () => {
    const storage = memory();
    writeDraft(storage, "u-ada", "c-1", "x");
    writeDraft(storage, "u-ada", "c-1", "");
    expect(storage.map.has(DRAFTS_KEY)).toBe(false);
    writeDraft(storage, "u-ada", "c-2", "y");
    dropDrafts(storage);
    expect(readDraft(storage, "u-ada", "c-2")).toBe("");
  });

  it("reads damaged storage as no drafts", () => {
    const storage = memory();
    storage.map.set(DRAFTS_KEY, "{not json");
    expect(readDraft(storage, "u-ada", "c-1")).toBe("");
    storage.map.set(DRAFTS_KEY, JSON.stringify({ userId: "u-ada", texts: { "c-1": 3 } }));
    expect(readDraft(storage, "u-ada", "c-1")).toBe("");
  });
});
