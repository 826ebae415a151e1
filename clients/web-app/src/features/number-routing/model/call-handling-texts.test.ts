import { describe, expect, it } from "vitest";
import { isolated } from "@/shared/text/outside-text";
import { defaultHours, hoursProblem, hoursText, ringText, unansweredText } from "./call-handling-texts";

const target = (name: string) => ({ userId: name.toLowerCase(), name });

describe("number call handling texts", () => {
  it.each([
    [[], "simultaneous", "Rings nobody"],
    [[target("Ann")], "in_order", `Rings ${isolated("Ann")} for 25 s`],
    [[target("Ann"), target("Bo")], "simultaneous", `Rings ${isolated("Ann")} and ${isolated("Bo")} at once for 25 s`],
    [[target("Ann"), target("Bo"), target("Cy"), target("Di")], "in_order", `Rings ${isolated("Ann")}, ${isolated("Bo")} and 2 more one after another for 25 s`],
  ] as const)("says whom %j rings", (targets, strategy, text) => {
    expect(ringText({ ringTargets: [...targets], strategy, ringSeconds: 25 })).toBe(text);
  });

  it("describes hours", () => {
    const hours = defaultHours("America/New_York");
    expect(hoursText(null)).toBe("Open around the clock");
    expect(hoursText(hours)).toBe("Weekdays 09:00–17:00 (America/New_York)");
    expect(hoursText({ ...hours, days: hours.days.map((d) => ({ ...d, open: false })) })).toBe("Closed every day");
    expect(hoursText({ ...hours, days: hours.days.map((d) => (d.day === "mon" ? { ...d, end: "12:00" } : d)) })).toBe("Weekdays, hours vary (America/New_York)");
  });

  it("refuses a day that closes before it opens, but not a closed one", () => {
    const hours = defaultHours("UTC");
    expect(hoursProblem(hours)).toBeNull();
    expect(hoursProblem({ ...hours, days: hours.days.map((d) => (d.day === "tue" ? { ...d, start: "18:00" } : d)) })).toBe("Tuesday must close after it opens.");
    expect(hoursProblem({ ...hours, days: hours.days.map((d) => (d.day === "sat" ? { ...d, start: "18:00" } : d)) })).toBeNull();
  });

  it.each([
    [{ action: "voicemail" as const, forwardTo: null, voicemailUserId: "ann" }, `Unanswered calls go to ${isolated("Ann")}'s voicemail`],
    [{ action: "voicemail" as const, forwardTo: null, voicemailUserId: null }, "Unanswered calls go to voicemail"],
    [{ action: "forward" as const, forwardTo: "+14155550199", voicemailUserId: null }, "Unanswered calls are forwarded to (415) 555-0199"],
    [{ action: "hang_up" as const, forwardTo: null, voicemailUserId: null }, "Unanswered calls end"],
  ])("says what becomes of unanswered calls (%o)", (unanswered, text) => {
    expect(unansweredText({ unanswered, ringTargets: [] }, (id) => (id === "ann" ? "Ann" : undefined))).toBe(text);
  });
});
