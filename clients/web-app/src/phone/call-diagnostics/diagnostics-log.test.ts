import { describe, expect, it } from "vitest";
import { DiagnosticsLog, MAX_EVENTS, entrySize } from "./diagnostics-log";

const event = (i: number) => ({ at: "2026-12-14T22:00:00.000Z", name: `e${i}` });
const sample = (i: number) => ({ at: "2026-12-14T22:00:00.000Z", n: i });

describe("the diagnostics metadata budget", () => {
  it("counts each entry's JSON length plus one byte", () => {
    const log = new DiagnosticsLog();
    log.addEvent({ at: "t", name: "ringing" });
    log.addError("stats: TypeError");
    expect(entrySize({ at: "t", name: "ringing" })).toBe('{"at":"t","name":"ringing"}'.length + 1);
    expect(log.bytesUsed).toBe('{"at":"t","name":"ringing"}'.length + 1 + '"stats: TypeError"'.length + 1);
  });

  it("drops what does not fit, and counts it", () => {
    const log = new DiagnosticsLog(3 * entrySize(sample(0)));
    expect([0, 1, 2, 3].map((i) => log.addSample(sample(i)))).toEqual([true, true, true, false]);
    expect(log.addEvent(event(0))).toBe(false);
    expect(log.addError("x: Error")).toBe(false);
    expect(log.stats()).toMatchObject({ droppedSamples: 1, droppedEvents: 1, droppedErrors: 1 });
  });

  it(`keeps at most ${MAX_EVENTS} events`, () => {
    const log = new DiagnosticsLog();
    for (let i = 0; i < MAX_EVENTS + 3; i += 1) log.addEvent(event(i));
    expect(log.addError("late: Error")).toBe(false);
    expect(log.stats().events).toHaveLength(MAX_EVENTS);
    expect(log.stats()).toMatchObject({ droppedEvents: 3, droppedErrors: 1 });
  });

  it("makes room by dropping the newest samples first, then the newest events", () => {
    const log = new DiagnosticsLog();
    for (let i = 0; i < 4; i += 1) log.addEvent(event(i));
    for (let i = 0; i < 4; i += 1) log.addSample(sample(i));
    const eventBytes = entrySize(event(0));
    const sampleBytes = entrySize(sample(0));

    log.trimTo(4 * eventBytes + sampleBytes);
    expect(log.stats().samples).toEqual([sample(0)]);
    expect(log.stats().events).toHaveLength(4);

    log.trimTo(2 * eventBytes);
    expect(log.stats().samples).toEqual([]);
    expect(log.stats().events.map((e) => e.name)).toEqual(["e0", "e1"]);
    expect(log.stats()).toMatchObject({ droppedSamples: 4, droppedEvents: 2 });
  });
});
