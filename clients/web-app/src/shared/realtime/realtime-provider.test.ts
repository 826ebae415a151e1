import { describe, expect, it, vi } from "vitest";
import { liveAppCommand } from "./realtime-provider";

const payload = {
  commandId: "0b8f3c1e-7a52-4a8e-9c3d-2f1e0d9c8b7a",
  issuedAt: "2025-01-02T10:00:00Z",
  expiresAt: "2025-01-02T10:01:00Z",
  clientName: "Claude Desktop",
  command: { kind: "navigate", view: "contacts" },
};

describe("app commands", () => {
  it.each([
    ["before it expires", "2025-01-02T10:00:59Z", true],
    ["at its expiry", "2025-01-02T10:01:00Z", false],
    ["after it expired", "2025-01-02T10:05:00Z", false],
  ])("is taken %s", (_name, now, taken) => {
    const command = liveAppCommand({ type: "agent_control.app_command", payload }, Date.parse(now));
    expect(command !== null).toBe(taken);
  });

  it("drops a command that does not fit, with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(liveAppCommand({ type: "agent_control.app_command", payload: { ...payload, clientName: "" } }, 0)).toBeNull();
    expect(warn).toHaveBeenCalledWith("[realtime] ignored an app command that does not fit", expect.anything());
  });
});
