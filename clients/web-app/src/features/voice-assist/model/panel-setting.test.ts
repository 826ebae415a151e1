import { describe, expect, it } from "vitest";
import { PANEL_KEY, blobToBase64, readPanelOpen, safeAppPath, writePanelOpen } from "./panel-setting";

function memory(initial: Record<string, string> = {}): Storage {
  const data = new Map(Object.entries(initial));
  return { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v), removeItem: (k) => void data.delete(k), clear: () => data.clear(), key: () => null, length: 0 };
}

describe("Voice Assist panel setting", () => {
  it.each([
    [{}, false],
    [{ [PANEL_KEY]: '{"open":true}' }, true],
    [{ [PANEL_KEY]: '{"open":"yes"}' }, false],
    [{ [PANEL_KEY]: "not json" }, false],
  ])("reads %o as %s", (stored, open) => {
    expect(readPanelOpen(memory(stored))).toBe(open);
  });

  it("keeps what it wrote", () => {
    const storage = memory();
    writePanelOpen(storage, true);
    expect(readPanelOpen(storage)).toBe(true);
  });

  it.each([
    ["/contacts", "/contacts"],
    ["/settings/account", "/settings/account"],
    ["//evil.example/x", null],
    ["https://evil.example/", null],
    ["/contacts?x=1", null],
    ["javascript:alert(1)", null],
  ])("takes %s as an app path: %s", (path, safe) => {
    expect(safeAppPath(path)).toBe(safe);
  });

  it("encodes recordings as base64", () => {
    expect(blobToBase64(new Uint8Array([0, 1, 2, 250]).buffer)).toBe("AAEC+g==");
  });
});
