import { describe, expect, it } from "vitest";
import { readCoreStateText } from "./core-state-text";

describe("the core's current_state text", () => {
  it.each([
    ["Idle", { recognised: true, reason: "remote" }],
    ["  Idle\n", { recognised: true, reason: "remote" }],
    ["Ended { reason: Local }", { recognised: true, reason: "local" }],
    ["Ended { reason: Remote }", { recognised: true, reason: "remote" }],
    ["Ended { reason:Rejected }", { recognised: true, reason: "rejected" }],
    ["Ended { reason: Failed }", { recognised: true, reason: "failed" }],
    ["Ended { reason: Exploded }", { recognised: true, reason: "failed" }],
    ["Ended", { recognised: true, reason: "failed" }],
    ["Ringing", { recognised: false }],
    ["Connected", { recognised: false }],
    ["", { recognised: false }],
  ])("%j reads as %j", (text, expected) => {
    expect(readCoreStateText(text)).toEqual(expected);
  });
});
