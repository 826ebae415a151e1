import { describe, expect, it } from "vitest";
import {
  HoldProcessor,
  type HoldReport,
  type PhaseReport,
  QUANTUM_FRAMES,
  capacityQuanta,
  deadlineQuanta,
  isProgressReport,
  silenceThreshold,
} from "./hold-processor";

// A quantum whose every sample is `level` (so its RMS is `level`), marked by `tag` in its first
// sample's last digits so the output order can be read back.
function quantum(level: number, tag = 0): Float32Array {
  const samples = new Float32Array(QUANTUM_FRAMES).fill(level);
  samples[0] = level + tag * 1e-7;
  return samples;
}

function tagOf(output: Float32Array): number {
  return Math.round((output[0]! - output[1]!) * 1e7);
}

class Rig {
  readonly reports: HoldReport[] = [];
  readonly outputs: Float32Array[] = [];
  readonly processor: HoldProcessor;

  constructor(sampleRate = 48_000) {
    this.processor = new HoldProcessor(sampleRate, (report) => this.reports.push(report));
  }

  feed(input: Float32Array | null): Float32Array {
    const output = new Float32Array(QUANTUM_FRAMES).fill(9);
    this.processor.process(input, output);
    this.outputs.push(output);
    return output;
  }

  feedMany(count: number, make: (i: number) => Float32Array | null): void {
    for (let i = 0; i < count; i += 1) this.feed(make(i));
  }

  phases(): PhaseReport[] {
    return this.reports.filter((r): r is PhaseReport => !isProgressReport(r));
  }
}

describe("the first-word hold, quantum by quantum", () => {
  it("reports hold at once and holds the microphone back as silence", () => {
    const rig = new Rig();
    const out = rig.feed(quantum(0.2, 1));
    expect(rig.phases()).toEqual([{ phase: "hold", frames: 0, peakDelayMs: 0, drainMs: 0, dropped: 0 }]);
    expect(out.every((s) => s === 0)).toBe(true);
    expect(rig.processor.queued).toBe(1);
  });

  it("released with nothing queued reports release and drained at once, with drainMs 0", () => {
    const rig = new Rig();
    rig.feedMany(3, () => null);
    rig.processor.message({ type: "release", reason: "inbound-rtp" });
    expect(rig.phases().slice(1)).toEqual([
      { phase: "release", frames: 0, peakDelayMs: 0, drainMs: 0, dropped: 0, reason: "inbound-rtp" },
      { phase: "drained", frames: 0, peakDelayMs: 0, drainMs: 0, dropped: 0 },
    ]);
    expect(rig.processor.currentPhase).toBe("passthrough");
    const out = rig.feed(quantum(0.3, 4));
    expect(tagOf(out)).toBe(4);
  });

  it("acts on the first release only", () => {
    const rig = new Rig();
    rig.processor.message("release");
    rig.processor.message({ type: "release", reason: "fallback" });
    expect(rig.phases().map((r) => r.phase)).toEqual(["hold", "release", "drained"]);
  });

  it.each([
    // [sample rate, capacity, deadline quanta, peak delay reported with "capped" in ms]
    [44_100, 1_379, 690, 4_003],
    [48_000, 1_500, 750, 4_000],
  ])("at %i Hz holds %i quanta (4 s) and drains for %i", (rate, capacity, deadline, peakMs) => {
    expect(capacityQuanta(rate)).toBe(capacity);
    expect(deadlineQuanta(rate)).toBe(deadline);
    const rig = new Rig(rate);
    rig.feedMany(capacity, (i) => quantum(0.1, i));
    expect(rig.phases().map((r) => r.phase)).toEqual(["hold"]);
    const out = rig.feed(quantum(0.1, capacity));
    expect(rig.phases().at(-1)).toEqual({ phase: "capped", frames: capacity + 1, peakDelayMs: peakMs, drainMs: 0, dropped: 0 });
    // The oldest audio plays first; none is thrown away.
    expect(tagOf(out)).toBe(0);
    expect(tagOf(rig.feed(quantum(0.1, capacity + 1)))).toBe(1);
  });

  it.each([
    // [quietest quantum heard, threshold]
    ["nothing non-zero", Infinity, 0.01],
    ["a very quiet room", 0.001, 0.003],
    ["a quiet room", 0.004, 0.008],
    ["a noisy room", 0.008, 0.01],
  ])("takes the silence threshold from the noise floor: %s", (_name, floor, threshold) => {
    expect(silenceThreshold(floor)).toBeCloseTo(threshold, 10);
  });

  it("skips what is quieter than the room's threshold while catching up, and plays speech in order", () => {
    const rig = new Rig();
    // A room at 0.001 gives the threshold 0.003: quanta at 0.0025 are skipped, 0.004 and up play.
    const held = [quantum(0.001, 1), quantum(0.0025, 2), quantum(0.2, 3), quantum(0.0025, 4), quantum(0.004, 5)];
    held.forEach((q) => rig.feed(q));
    rig.processor.message({ type: "release", reason: "remote-track-unmuted" });
    const played = [quantum(0.0025, 6), quantum(0.0025, 7), quantum(0.3, 8), quantum(0.0025, 9)].map((q) => tagOf(rig.feed(q)));
    expect(played).toEqual([3, 5, 8, 9]);
    expect(rig.phases().at(-1)).toMatchObject({ phase: "drained", frames: 0, peakDelayMs: 16, drainMs: 8, dropped: 0 });
    expect(rig.processor.currentPhase).toBe("passthrough");
  });

  it.each([
    // [sample rate, drainMs of the deadline]
    [48_000, 2_000],
    [44_100, 2_003],
  ])("drops what is still queued at the 2,000 ms deadline and counts it (%i Hz)", (rate, drainMs) => {
    const rig = new Rig(rate);
    const deadline = deadlineQuanta(rate);
    // Speech through the whole hold: nothing is quiet enough to skip.
    rig.feedMany(200, (i) => quantum(0.2, i));
    rig.processor.message("release");
    rig.feedMany(deadline - 1, (i) => quantum(0.2, 200 + i));
    expect(rig.phases().at(-1)?.phase).toBe("release");
    // Each drained quantum was replaced by a new one: 200 are still queued; the newest plays now.
    const out = rig.feed(quantum(0.2, 9_999));
    expect(tagOf(out)).toBe(9_999);
    expect(rig.phases().at(-1)).toEqual({ phase: "drained", frames: 0, peakDelayMs: Math.round((201 * 128 * 1000) / rate), drainMs, dropped: 201 });
    expect(tagOf(rig.feed(quantum(0.2, 10_000)))).toBe(10_000);
  });

  it("never sends later what was said before or during mute", () => {
    const rig = new Rig();
    rig.feedMany(50, (i) => quantum(0.2, i + 1));
    rig.processor.message({ type: "mute", muted: true });
    expect(rig.processor.queued).toBe(0);
    // Muted: the microphone's quanta are not taken at all.
    rig.feedMany(50, (i) => quantum(0.2, 100 + i));
    expect(rig.processor.queued).toBe(0);
    rig.processor.message({ type: "mute", muted: false });
    rig.feedMany(3, (i) => quantum(0.2, 500 + i));
    rig.processor.message("release");
    const after = [quantum(0.2, 600), quantum(0.2, 601), quantum(0.2, 602), quantum(0.2, 603)].map((q) => tagOf(rig.feed(q)));
    // Only what was said after unmuting plays, in order.
    expect(after).toEqual([500, 501, 502, 600]);
    const heard = rig.outputs.map(tagOf).filter((tag) => tag !== 0);
    expect(heard.some((tag) => tag < 500)).toBe(false);
  });

  it("released while muted plays silence", () => {
    const rig = new Rig();
    rig.feedMany(10, (i) => quantum(0.2, i + 1));
    rig.processor.message({ type: "mute", muted: true });
    rig.processor.message("release");
    expect(rig.phases().slice(1).map((r) => r.phase)).toEqual(["release", "drained"]);
    expect(rig.feed(quantum(0.2, 50)).every((s) => s === 0)).toBe(true);
  });

  it("muted while draining drops the rest of the backlog", () => {
    const rig = new Rig();
    rig.feedMany(10, (i) => quantum(0.2, i + 1));
    rig.processor.message("release");
    rig.feed(quantum(0.2, 20));
    rig.processor.message({ type: "mute", muted: true });
    expect(rig.feed(quantum(0.2, 21)).every((s) => s === 0)).toBe(true);
    expect(rig.phases().at(-1)?.phase).toBe("drained");
  });

  it("reports its progress every quarter second of output while observed, from zero", () => {
    const rig = new Rig(48_000);
    rig.feedMany(10, () => quantum(0.2));
    rig.processor.message({ type: "observe-progress", enabled: true });
    // 12,000 output samples make a quarter second: the 94th quantum crosses it, the 188th the next.
    rig.feedMany(93, () => quantum(0.2));
    expect(rig.reports.filter(isProgressReport)).toEqual([]);
    rig.feed(quantum(0.2));
    rig.processor.message("release");
    rig.feedMany(94, () => null);
    expect(rig.reports.filter(isProgressReport)).toEqual([
      { type: "progress", inputSamples: 94 * 128, outputSamples: 94 * 128, outputNonZeroSamples: 0 },
      { type: "progress", inputSamples: 94 * 128, outputSamples: 188 * 128, outputNonZeroSamples: 94 * 128 },
    ]);
    rig.processor.message({ type: "observe-progress", enabled: false });
    rig.feedMany(200, () => null);
    expect(rig.reports.filter(isProgressReport)).toHaveLength(2);
  });

  it("does nothing more without an output block", () => {
    const rig = new Rig();
    rig.processor.process(quantum(0.2), null);
    expect(rig.processor.queued).toBe(0);
  });
});
