import { describe, expect, it } from "vitest";
import { readDebugEnabled, writeDebugEnabled } from "./debug-setting";

describe("the debug toggle", () => {
  it("keeps the toggle in storage and reads a refusing storage as off", () => {
    const entries = new Map<string, string>();
    const storage = {
      getItem: (key: string) => entries.get(key) ?? null,
      setItem: (key: string, value: string) => void entries.set(key, value),
      removeItem: (key: string) => void entries.delete(key),
    };
    expect(readDebugEnabled(storage)).toBe(false);
    writeDebugEnabled(storage, true);
    expect(entries.get("velmara.web-app.debug")).toBe("1");
    expect(readDebugEnabled(storage)).toBe(true);
    entries.set("velmara.web-app.debug", "true");
    expect(readDebugEnabled(storage)).toBe(true);
    writeDebugEnabled(storage, false);
    expect(readDebugEnabled(storage)).toBe(false);
    const refusing = {
      getItem: () => {
        throw new Error("denied");
      },
    };
    expect(readDebugEnabled(refusing)).toBe(false);
    expect(readDebugEnabled(null)).toBe(false);
  });
});
