// The call sounds as numbers: which frequencies, when, how long, how loud. Playing them is
// call-sounds.ts's job.

export interface ToneSpec {
  frequencies: number[];
  startMs: number;
  durationMs: number;
  level: number;
}

const KEYPAD_ROWS = ["123", "456", "789", "*0#"];
const ROW_HZ = [697, 770, 852, 941];
const COLUMN_HZ = [1209, 1336, 1477];

// The two frequencies of a keypad key, or null for anything that is not a single key.
export function keypadFrequencies(key: string): [number, number] | null {
  if (key.length !== 1) return null;
  const row = KEYPAD_ROWS.findIndex((keys) => keys.includes(key));
  if (row < 0) return null;
  return [ROW_HZ[row]!, COLUMN_HZ[KEYPAD_ROWS[row]!.indexOf(key)]!];
}

export function keypadTone(key: string): ToneSpec[] {
  const frequencies = keypadFrequencies(key);
  return frequencies ? [{ frequencies, startMs: 0, durationMs: 110, level: 0.07 }] : [];
}

export const END_OF_CALL_TONE: ToneSpec[] = [
  { frequencies: [620], startMs: 0, durationMs: 140, level: 0.06 },
  { frequencies: [480], startMs: 170, durationMs: 140, level: 0.06 },
];

export const CONNECT_TONE: ToneSpec[] = [
  { frequencies: [660], startMs: 0, durationMs: 80, level: 0.035 },
  { frequencies: [880], startMs: 90, durationMs: 80, level: 0.035 },
];

// One gain point: the value reached by a linear ramp at the time (seconds), or set at it.
export interface GainPoint {
  time: number;
  value: number;
  ramp: boolean;
}

const RISE_S = 0.005;
const FALL_S = 0.02;

// Every tone's envelope: 0 at its start, up to its level within 5 ms, held, down to 0 over its
// last 20 ms.
export function toneEnvelope(startS: number, durationS: number, level: number): GainPoint[] {
  const end = startS + durationS;
  return [
    { time: startS, value: 0, ramp: false },
    { time: Math.min(startS + RISE_S, end), value: level, ramp: true },
    { time: Math.max(end - FALL_S, startS + RISE_S), value: level, ramp: false },
    { time: end, value: 0, ramp: true },
  ];
}

export const RINGTONE = {
  frequencies: [400, 450],
  cycleMs: 3_000,
  bursts: [
    [0, 400],
    [600, 1_000],
  ] as Array<[number, number]>,
  rampMs: 10,
  level: 0.12,
  cycles: 40,
  leadMs: 50,
};

// The ringtone's gain points from its start time (seconds): each burst ramps up over 10 ms and
// down over 10 ms before its end.
export function ringtoneEnvelope(startS: number): GainPoint[] {
  const points: GainPoint[] = [{ time: startS, value: 0, ramp: false }];
  const ramp = RINGTONE.rampMs / 1000;
  for (let cycle = 0; cycle < RINGTONE.cycles; cycle += 1) {
    const base = startS + (cycle * RINGTONE.cycleMs) / 1000;
    for (const [from, to] of RINGTONE.bursts) {
      const on = base + from / 1000;
      const off = base + to / 1000;
      points.push(
        { time: on, value: 0, ramp: false },
        { time: on + ramp, value: RINGTONE.level, ramp: true },
        { time: off - ramp, value: RINGTONE.level, ramp: false },
        { time: off, value: 0, ramp: true },
      );
    }
  }
  return points;
}

export function ringtoneLengthS(): number {
  return (RINGTONE.cycles * RINGTONE.cycleMs) / 1000;
}
