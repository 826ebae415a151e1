// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import type { DesktopHostGlobal } from "@/shared/desktop/bridge";
import { startLine } from "./start-line";
import { startApplication } from "./startup";

function fakeHost(): DesktopHostGlobal {
  return {
    invoke: vi.fn(async () => "null"),
    invokeRaw: vi.fn(async () => "null"),
    listen: vi.fn(async () => 1),
    unlisten: vi.fn(async () => undefined),
  };
}

describe("start-up", () => {
  it("writes the start line first, as compact JSON", () => {
    // The version and commit the build stamped: the product's version and the source's commit.
    const line = JSON.parse(startLine()) as Record<string, string>;
    expect(Object.keys(line)).toEqual(["event", "service", "version", "commit"]);
    expect(line).toMatchObject({ event: "startup", service: "web-app" });
    expect(line.version).toMatch(/^\d+\.\d+\.\d+$/);
    expect(line.commit).toMatch(/^[0-9a-f]{12}$/);
    const log = { log: vi.fn(), warn: vi.fn() };
    startApplication(window, log);
    expect(log.log).toHaveBeenCalledTimes(1);
    expect(log.log).toHaveBeenCalledWith(startLine());
  });

  it("titles the document with the product name and Softphone", () => {
    document.title = "Velmara";
    startApplication(window, { log: vi.fn(), warn: vi.fn() });
    expect(document.title).toBe("Velmara Softphone");
  });

  it("detects the desktop shell from the host's global", () => {
    window.__VELMARA_DESKTOP__ = fakeHost();
    try {
      expect(startApplication(window, { log: vi.fn(), warn: vi.fn() }).desktopShell).toBe(true);
    } finally {
      delete window.__VELMARA_DESKTOP__;
    }
    expect(startApplication(window, { log: vi.fn(), warn: vi.fn() }).desktopShell).toBe(false);
  });
});
