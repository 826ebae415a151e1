import { describe, expect, it } from "vitest";
import { recentCallDuration, recentCallOutcome, recentCallWhen } from "./recent-call-text";
import type { RecentCall } from "./recents-merge";

const call: RecentCall = {
  key: "k",
  source: "server",
  direction: "inbound",
  remoteNumber: "+14155550142",
  remoteName: null,
  startedAt: "2025-01-02T10:00:00.000Z",
  durationSeconds: 61,
  ended: true,
  state: "ended",
};

describe("recent call texts", () => {
  it.each<[Partial<RecentCall>, string]>([
    [{}, "Incoming"],
    [{ direction: "outbound" }, "Outgoing"],
    [{ state: "failed" }, "Missed"],
    [{ direction: "outbound", state: "failed" }, "Failed"],
    [{ ended: false }, "In progress"],
  ])("%j reads %s", (change, text) => {
    expect(recentCallOutcome({ ...call, ...change })).toBe(text);
  });

  it.each<[number | null, string]>([
    [null, ""],
    [0, "0 s"],
    [59, "59 s"],
    [60, "1 min 00 s"],
    [125, "2 min 05 s"],
    [3720, "1 h 02 min"],
  ])("a duration of %s s reads %j", (seconds, text) => {
    expect(recentCallDuration(seconds)).toBe(text);
  });

  it("shows the time for today's calls and the day for older ones", () => {
    const now = new Date("2025-01-02T12:00:00");
    expect(recentCallWhen("2025-01-02T09:05:00", now, "en-US")).toBe("9:05 AM");
    expect(recentCallWhen("2024-12-30T09:05:00", now, "en-US")).toBe("Dec 30");
    expect(recentCallWhen("garbage", now, "en-US")).toBe("");
  });
});
