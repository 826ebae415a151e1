// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { TEL_HANDLER_FAILED, registerTelHandler } from "./tel-handler";

describe("tel: handler", () => {
  it("asks the browser to open tel: links at the page's /dial address", () => {
    const registerProtocolHandler = vi.fn();
    expect(registerTelHandler({ registerProtocolHandler }, "https://app.example.test")).toBe(true);
    expect(registerProtocolHandler).toHaveBeenCalledWith("tel", "https://app.example.test/dial?to=%s");
  });

  it.each([
    ["refused", { registerProtocolHandler: () => { throw new DOMException("no", "SecurityError"); } }],
    ["missing", {}],
  ])("logs a %s registration and reports it", (_name, nav) => {
    const log = { warn: vi.fn() };
    expect(registerTelHandler(nav, "https://app.example.test", log)).toBe(false);
    expect(log.warn).toHaveBeenCalledWith(TEL_HANDLER_FAILED, expect.anything());
  });
});
