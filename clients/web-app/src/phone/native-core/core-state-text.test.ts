import { describe, expect, it } from "vitest";
import { readCoreStateText } from "./core-state-text";

describe("the core's current_state text", () => {
  it.each([
    ["Idle", { kind: "settled", reason: "remote" }],
    ["  Idle\n", { kind: "settled", reason: "remote" }],
    ["Ended { reason: Local }", { kind: "settled", reason: "local" }],
    ["Ended { reason: Remote }", { kind: "settled", reason: "remote" }],
    ["Ended { reason:Rejected }", { kind: "settled", reason: "rejected" }],
    ["Ended { reason: Failed }", { kind: "settled", reason: "failed" }],
    ["Ended { reason: Exploded }", { kind: "settled", reason: "failed" }],
    ["Ended", { kind: "settled", reason: "failed" }],
    ["Dialing", { kind: "live" }],
    ["Ringing", { kind: "live" }],
    [" Connected ", { kind: "live" }],
    ["Held", { kind: "live" }],
    ["Transferring", { kind: "unrecognised" }],
    ["", { kind: "unrecognised" }],
  ])("%j reads as %j", (text, expected) => {
    expect(readCoreStateText(text)).toEqual(expected);
  });
});
