import { describe, expect, it, vi } from "vitest";
import { dateFormat } from "./date-format";

describe("dateFormat", () => {
  it("gives the same formatter for the same locale and options, another for others", () => {
    const time = dateFormat("en-US", { hour: "numeric", minute: "2-digit" });
    expect(dateFormat("en-US", { hour: "numeric", minute: "2-digit" })).toBe(time);
    expect(dateFormat("en-GB", { hour: "numeric", minute: "2-digit" })).not.toBe(time);
    expect(dateFormat("en-US", { month: "short", day: "numeric" })).not.toBe(time);
    expect(dateFormat(undefined, { hour: "numeric", minute: "2-digit" })).not.toBe(time);
    expect(time.format(new Date(2026, 2, 2, 15, 4))).toBe("3:04 PM");
  });

  it("makes a new one when the computer's time zone has moved", () => {
    let offset = 0;
    const spy = vi.spyOn(Date.prototype, "getTimezoneOffset").mockImplementation(() => offset);
    try {
      const before = dateFormat("en-US", { hour: "numeric" });
      expect(dateFormat("en-US", { hour: "numeric" })).toBe(before);
      offset = -60;
      expect(dateFormat("en-US", { hour: "numeric" })).not.toBe(before);
      expect(dateFormat("en-US", { hour: "numeric", timeZone: "UTC" })).toBe(dateFormat("en-US", { hour: "numeric", timeZone: "UTC" }));
    } finally {
      spy.mockRestore();
    }
  });

  it("keeps a bounded number, the oldest going first", () => {
    const first = dateFormat("en-US", { year: "numeric" });
    // 48 other option sets: every whole-hour zone west and east of UTC, in 12 and 24 hours.
    for (let hours = 1; hours <= 12; hours += 1)
      for (const zone of [`Etc/GMT+${hours}`, `Etc/GMT-${hours}`])
        for (const hour12 of [true, false]) dateFormat("en-US", { timeZone: zone, hour12, hour: "numeric" });
    expect(dateFormat("en-US", { year: "numeric" })).not.toBe(first);
  });
});
