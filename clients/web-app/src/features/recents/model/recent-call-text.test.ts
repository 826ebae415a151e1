import { describe, expect, it } from "vitest";
import { type RecentCallOutcome, recentCallDuration, recentCallOutcome, recentCallOutcomeText, recentCallWhen } from "./recent-call-text";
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
  answered: true,
  state: "ended",
  hangupCause: "normal_clearing",
  endDisposition: "ended",
};

const unanswered = { answered: false, durationSeconds: null, state: "failed" } as const;

describe("recent call texts", () => {
  it.each<[string, Partial<RecentCall>, RecentCallOutcome, string]>([
    ["an answered inbound call", {}, "incoming", "Incoming"],
    ["an answered outbound call", { direction: "outbound" }, "outgoing", "Outgoing"],
    ["a call still going on", { ended: false, answered: false }, "in-progress", "In progress"],
    ["a call the caller gave up on", { ...unanswered, hangupCause: "originator_cancel" }, "missed", "Missed"],
    ["a call nobody answered in time", { ...unanswered, hangupCause: "no_answer" }, "missed", "Missed"],
    ["a call that failed before it reached anyone", { ...unanswered, hangupCause: "failed", endDisposition: "failed" }, "missed", "Missed"],
    ["a ringing call declined here", { ...unanswered, hangupCause: "no_answer", endDisposition: "rejected" }, "declined", "Declined"],
    ["a call placed and cancelled here", { ...unanswered, direction: "outbound", hangupCause: "originator_cancel" }, "cancelled", "Cancelled"],
    ["a busy number", { ...unanswered, direction: "outbound", hangupCause: "user_busy", endDisposition: "failed" }, "busy", "Busy"],
    ["a number that never answered", { ...unanswered, direction: "outbound", hangupCause: "no_answer" }, "no-answer", "No answer"],
    ["a number the carrier refused", { ...unanswered, direction: "outbound", hangupCause: "call_rejected", endDisposition: "failed" }, "failed", "Failed"],
    ["a carrier that never replied", { ...unanswered, direction: "outbound", hangupCause: "client_dial_timeout", endDisposition: "failed" }, "failed", "Failed"],
  ])("%s reads %s", (_name, change, outcome, text) => {
    expect(recentCallOutcome({ ...call, ...change })).toBe(outcome);
    expect(recentCallOutcomeText(outcome)).toBe(text);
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
