import { describe, expect, it } from "vitest";
import { debugLine, type DebugLineInputs, registrationDebugText } from "./debug-line";

const base: DebugLineInputs = {
  mode: "telnyx-websocket",
  configSource: "provisioned",
  registration: "registered",
  call: { status: "idle" },
  report: "idle",
};

describe("debug line", () => {
  it.each<[string, Partial<DebugLineInputs>, string]>([
    ["no call", {}, "telnyx-websocket | cfg:provisioned | reg:registered | call:idle | report:idle"],
    [
      "an outbound call going on",
      { call: { status: "connected", direction: "outbound" }, report: "ok (connected)" },
      "telnyx-websocket | cfg:provisioned | reg:registered | call:connected/outbound | report:ok (connected)",
    ],
    [
      "an ended inbound call whose report failed",
      { call: { status: "ended", direction: "inbound" }, report: "FAILED (ended): Failed to fetch" },
      "telnyx-websocket | cfg:provisioned | reg:registered | call:ended/inbound | report:FAILED (ended): Failed to fetch",
    ],
    [
      "a line still starting without a session",
      { configSource: "pending", registration: "registering", report: "NOT SENT (no session)" },
      "telnyx-websocket | cfg:pending | reg:registering | call:idle | report:NOT SENT (no session)",
    ],
  ])("shows %s", (_name, change, line) => {
    expect(debugLine({ ...base, ...change })).toBe(line);
  });
});

describe("the registration on the debug line", () => {
  it.each<[{ status: string; message?: string }, string]>([
    [{ status: "registered" }, "registered"],
    [{ status: "failed" }, "failed"],
    [
      { status: "failed", message: "core actor error: SIP WebSocket connect failed: Connection refused" },
      "failed (core actor error: SIP WebSocket connect failed: Connection refused)",
    ],
  ])("%j", (registration, text) => {
    expect(registrationDebugText(registration)).toBe(text);
  });
});
