import { describe, expect, it } from "vitest";
import { END_OF_CALL_TONE, keypadFrequencies, keypadTone, ringtoneEnvelope, toneEnvelope } from "./tones";

describe("call sounds", () => {
  it.each([
    ["1", [697, 1209]],
    ["5", [770, 1336]],
    ["9", [852, 1477]],
    ["*", [941, 1209]],
    ["0", [941, 1336]],
    ["#", [941, 1477]],
    ["A", null],
    ["12", null],
  ])("key %j sounds %j", (key, frequencies) => {
    expect(keypadFrequencies(key)).toEqual(frequencies);
  });

  it("plays a key for 110 ms at level 0.07, and the end of a call as two notes", () => {
    expect(keypadTone("5")).toEqual([{ frequencies: [770, 1336], startMs: 0, durationMs: 110, level: 0.07 }]);
    expect(END_OF_CALL_TONE.map((tone) => [tone.frequencies[0], tone.startMs])).toEqual([[620, 0], [480, 170]]);
  });

  it("shapes every tone: up within 5 ms, held, down over the last 20 ms", () => {
    expect(toneEnvelope(1, 0.11, 0.07).map((point) => [Number(point.time.toFixed(3)), point.value, point.ramp])).toEqual([
      [1, 0, false],
      [1.005, 0.07, true],
      [1.09, 0.07, false],
      [1.11, 0, true],
    ]);
  });

  it("rings twice in every 3 s cycle, 40 cycles", () => {
    const points = ringtoneEnvelope(0);
    const peaks = points.filter((point) => point.value === 0.12 && point.ramp).map((point) => Number(point.time.toFixed(3)));
    expect(peaks.slice(0, 4)).toEqual([0.01, 0.61, 3.01, 3.61]);
    expect(peaks).toHaveLength(80);
  });
});
