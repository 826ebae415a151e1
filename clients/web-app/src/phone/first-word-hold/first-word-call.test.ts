import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { systemClock } from "@/shared/time/clock";
import type { FirstWordHoldOutcome } from "../telephony/types";
import { type AudioPath, FirstWordCall, type FirstWordCallHost } from "./first-word-call";
import type { FirstWordGate } from "./first-word-gate";
import type { PhaseReport, ProgressReport } from "./hold-processor";

// A gate whose worklet answers a release at once and reports progress while observed.
class FakeGate {
  released = false;
  releases: string[] = [];
  muted: boolean[] = [];
  inputs: MediaStream[] = [];
  disposed = false;
  contextTime = 0;
  contextRuns = true;
  outputRuns = true;
  health: ((state: string) => void) | null = null;
  private reports = new Set<(report: PhaseReport) => void>();
  private progressListeners = new Set<(progress: ProgressReport) => void>();
  private output = 0;
  private timer = setInterval(() => this.tick(), 250);

  get isReleased() {
    return this.released;
  }
  get progress() {
    return { contextTime: this.contextTime, released: this.released };
  }
  release(reason: string) {
    if (this.released || this.releases.length > 0) return;
    this.releases.push(reason);
    queueMicrotask(() => this.report({ phase: "release", frames: 3, peakDelayMs: 8, drainMs: 0, dropped: 0, reason }));
  }
  report(report: PhaseReport) {
    if (report.phase === "release" || report.phase === "capped") this.released = true;
    this.reports.forEach((listener) => listener(report));
  }
  setMuted(muted: boolean) {
    this.muted.push(muted);
  }
  setInput(stream: MediaStream) {
    this.inputs.push(stream);
  }
  onReport(listener: (report: PhaseReport) => void) {
    this.reports.add(listener);
    return () => this.reports.delete(listener);
  }
  subscribeOutputProgress(listener: (progress: ProgressReport) => void) {
    this.progressListeners.add(listener);
    return () => this.progressListeners.delete(listener);
  }
  watchHealth(failed: (state: string) => void) {
    this.health = failed;
  }
  stopContext(state: string) {
    const failed = this.health;
    this.health = null;
    failed?.(state);
  }
  dispose() {
    this.disposed = true;
    clearInterval(this.timer);
  }
  private tick() {
    if (this.contextRuns) this.contextTime += 0.25;
    if (this.outputRuns) this.output += 12_000;
    this.progressListeners.forEach((listener) => listener({ type: "progress", inputSamples: this.output, outputSamples: this.output, outputNonZeroSamples: 0 }));
  }
}

function asGate(gate: FakeGate): FirstWordGate {
  return gate as unknown as FirstWordGate;
}

// A peer connection with one audio receiver and one audio sender, and statistics the test sets.
class FakePeer {
  connectionState = "connected";
  remoteMuted = true;
  packetsReceived = 0;
  packetsSent = 0;
  sendingGrows = true;
  dtls = true;
  replaced: Array<MediaStreamTrack | null> = [];
  failReplace = 0;
  readonly senderTrack = { id: "gate-track", kind: "audio" } as MediaStreamTrack;
  private readonly sender = {
    track: this.senderTrack as MediaStreamTrack | null,
    replaceTrack: async (track: MediaStreamTrack | null) => {
      if (this.failReplace > 0) {
        this.failReplace -= 1;
        throw new Error("replace refused");
      }
      this.replaced.push(track);
      this.sender.track = track;
    },
  };

  getReceivers() {
    return [{ track: { id: "remote", kind: "audio", muted: this.remoteMuted } }];
  }
  getSenders() {
    return [this.sender];
  }
  async getStats() {
    if (this.sendingGrows) this.packetsSent += 25;
    return new Map<string, Record<string, unknown>>([
      ["in", { type: "inbound-rtp", kind: "audio", packetsReceived: this.packetsReceived }],
      ["out", { type: "outbound-rtp", kind: "audio", packetsSent: this.packetsSent }],
      ["t", { type: "transport", dtlsState: this.dtls ? "connected" : "new", selectedCandidatePairId: this.dtls ? "cp" : undefined }],
    ]);
  }
}

function microphone(id = "mic-track"): MediaStream {
  const track = { id, kind: "audio", enabled: true };
  return { getAudioTracks: () => [track] } as unknown as MediaStream;
}

interface Rig {
  call: FirstWordCall;
  gate: FakeGate;
  peer: FakePeer;
  fields: { audioPath?: AudioPath | null; firstWordHold?: FirstWordHoldOutcome };
  released: number;
  marks: Array<[string, unknown]>;
  warnings: string[];
  adopted: MediaStream[];
  unrouted: number;
  state: { current: boolean; status: string; muted: boolean; connected: boolean };
  microphones: Array<MediaStream | Error | Promise<MediaStream>>;
}

function rig(): Rig {
  const gate = new FakeGate();
  const peer = new FakePeer();
  const r = {
    gate,
    peer,
    fields: {},
    released: 0,
    marks: [],
    warnings: [],
    adopted: [],
    unrouted: 0,
    state: { current: true, status: "connected", muted: false, connected: true },
    microphones: [],
  } as unknown as Rig;
  const host: FirstWordCallHost = {
    clock: systemClock,
    isCurrent: () => r.state.current,
    status: () => (r.state.current ? r.state.status : null),
    muted: () => r.state.muted,
    hasConnected: () => r.state.connected,
    peerConnection: () => peer as unknown as RTCPeerConnection,
    update: (fields) => {
      r.fields = { ...r.fields, ...fields };
    },
    onReleased: () => {
      r.released += 1;
    },
    liveMicrophone: async () => {
      const next = r.microphones.shift() ?? microphone();
      if (next instanceof Error) throw next;
      return next;
    },
    adoptLocalStream: (stream) => r.adopted.push(stream),
    unroute: () => {
      r.unrouted += 1;
    },
    mark: (name, detail) => r.marks.push([name, detail]),
    log: { warn: (text: string) => r.warnings.push(text), info: () => {} },
  };
  r.call = new FirstWordCall(asGate(gate), host);
  r.call.arm();
  return r;
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("releasing the first-word hold", () => {
  it("is armed as held with the path connecting", () => {
    const r = rig();
    expect(r.fields).toEqual({ audioPath: "connecting", firstWordHold: { outcome: "held" } });
  });

  it.each([
    [
      "a remote track seen muted is now unmuted",
      (peer: FakePeer) => {
        peer.remoteMuted = false;
      },
      "remote-track-unmuted",
    ],
    [
      "inbound audio packets grow past the first count",
      (peer: FakePeer) => {
        peer.remoteMuted = true;
        peer.packetsReceived = 12;
      },
      "inbound-rtp",
    ],
  ])("releases when %s, then opens the path once", async (_name, arrive, reason) => {
    const r = rig();
    r.call.connected();
    await vi.advanceTimersByTimeAsync(400);
    expect(r.gate.releases).toEqual([]);
    arrive(r.peer);
    await vi.advanceTimersByTimeAsync(100);
    expect(r.gate.releases).toEqual([reason]);
    expect(r.fields.audioPath).toBe("open");
    expect(r.released).toBe(1);
    expect(r.marks.find(([name]) => name === "first-word-hold-release")?.[1]).toMatchObject({ phase: "release", reason });
    // Nothing releases again, not even the fallback timer.
    await vi.advanceTimersByTimeAsync(3_000);
    expect(r.gate.releases).toEqual([reason]);
    expect(r.released).toBe(1);
  });

  it("releases with fallback 2,500 ms after connection when no remote audio arrives", async () => {
    const r = rig();
    r.call.connected();
    await vi.advanceTimersByTimeAsync(2_499);
    expect(r.gate.releases).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.gate.releases).toEqual(["fallback"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.fields.audioPath).toBe("open");
  });

  it("counts a capped hold as released", async () => {
    const r = rig();
    r.gate.report({ phase: "capped", frames: 1_501, peakDelayMs: 4_000, drainMs: 0, dropped: 0 });
    expect(r.fields.audioPath).toBe("open");
    expect(r.released).toBe(1);
    r.call.connected();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(r.gate.releases).toEqual([]);
  });
});

describe("watching what the call sends", () => {
  it("keeps the hold while the context, the worklet's output and the sent packets move", async () => {
    const r = rig();
    r.call.connected();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(r.fields.firstWordHold).toEqual({ outcome: "held" });
    expect(r.gate.disposed).toBe(false);
  });

  it.each([
    ["the sent packets stop", (r: Rig) => (r.peer.sendingGrows = false), "sender-stalled"],
    ["the context's time stops", (r: Rig) => (r.gate.contextRuns = false), "context-stalled"],
    ["the worklet's output stops", (r: Rig) => (r.gate.outputRuns = false), "context-stalled"],
  ])("falls back to the microphone when %s", async (_name, stall, reason) => {
    const r = rig();
    r.peer.remoteMuted = false;
    r.call.connected();
    await vi.advanceTimersByTimeAsync(1_000);
    stall(r);
    await vi.advanceTimersByTimeAsync(1_400);
    expect(r.fields.firstWordHold).toEqual({ outcome: "held" });
    await vi.advanceTimersByTimeAsync(700);
    expect(r.fields.firstWordHold).toEqual({ outcome: "abandoned", reason });
    expect(r.fields.audioPath).toBe("open");
    expect(r.gate.disposed).toBe(true);
    expect(r.unrouted).toBe(1);
    expect(r.peer.replaced.map((track) => track?.id)).toEqual(["mic-track"]);
    expect(r.adopted).toHaveLength(1);
    expect(r.marks.filter(([name]) => name.startsWith("first-word-fallback"))).toEqual([
      ["first-word-fallback", { reason }],
      ["first-word-fallback-start", { senderTrackId: "gate-track" }],
      ["first-word-fallback-complete", { result: "sent", senderTrackId: "mic-track" }],
    ]);
  });

  it("marks the transport stalled when nothing was sent 1,500 ms after the fallback", async () => {
    const r = rig();
    r.peer.sendingGrows = false;
    r.call.connected();
    await vi.advanceTimersByTimeAsync(2_100);
    expect(r.fields.firstWordHold).toEqual({ outcome: "abandoned", reason: "sender-stalled" });
    await vi.advanceTimersByTimeAsync(1_500);
    expect(r.fields.firstWordHold).toEqual({ outcome: "abandoned", reason: "transport-stalled" });
  });

  it("gives up as transport-not-connected when the media transport never came up", async () => {
    const r = rig();
    r.peer.connectionState = "connecting";
    r.peer.dtls = false;
    r.call.connected();
    await vi.advanceTimersByTimeAsync(5_600);
    expect(r.fields.firstWordHold).toEqual({ outcome: "held" });
    await vi.advanceTimersByTimeAsync(500);
    expect(r.fields.firstWordHold).toEqual({ outcome: "abandoned", reason: "transport-not-connected" });
    expect(r.gate.disposed).toBe(false);
  });

  it("finds no stall while the call is muted or held", async () => {
    const r = rig();
    r.peer.remoteMuted = false;
    r.call.connected();
    r.state.muted = true;
    r.peer.sendingGrows = false;
    await vi.advanceTimersByTimeAsync(4_000);
    r.state.muted = false;
    r.state.status = "held";
    await vi.advanceTimersByTimeAsync(4_000);
    expect(r.fields.firstWordHold).toEqual({ outcome: "held" });
  });

  it("says microphone-unavailable when no microphone can be put back", async () => {
    const r = rig();
    r.microphones.push(new Error("NotReadableError"), new Error("NotReadableError"));
    r.peer.sendingGrows = false;
    r.call.connected();
    await vi.advanceTimersByTimeAsync(2_100);
    expect(r.fields.firstWordHold).toEqual({ outcome: "abandoned", reason: "microphone-unavailable" });
    expect(r.warnings).toEqual(["Could not reopen the microphone", "Could not reopen the microphone", "Could not put a live microphone back on the call"]);
    expect(r.marks.at(-1)).toEqual(["first-word-fallback-complete", { result: "failed", senderTrackId: "gate-track" }]);
    // Without packets ever sent it stays microphone-unavailable.
    await vi.advanceTimersByTimeAsync(3_000);
    expect(r.fields.firstWordHold).toEqual({ outcome: "abandoned", reason: "microphone-unavailable" });
  });

  it("tries the track once more when the first replacement fails", async () => {
    const r = rig();
    r.peer.failReplace = 1;
    r.peer.sendingGrows = false;
    r.call.connected();
    await vi.advanceTimersByTimeAsync(2_100);
    expect(r.warnings).toEqual(["Could not restore the microphone track"]);
    expect(r.peer.replaced.map((track) => track?.id)).toEqual(["mic-track"]);
    expect(r.marks.at(-1)).toEqual(["first-word-fallback-complete", { result: "sent", senderTrackId: "mic-track" }]);
  });
});

describe("the hold's audio context", () => {
  it.each([
    ["after connection, the path opens", true, "open"],
    ["before connection, the path is removed", false, null],
  ])("stopping falls back to the microphone: %s", async (_name, connected, path) => {
    const r = rig();
    r.state.connected = connected;
    if (connected) r.call.connected();
    r.gate.stopContext("suspended");
    await vi.advanceTimersByTimeAsync(10);
    expect(r.warnings).toEqual(["First-word hold stopped; back to the microphone"]);
    expect(r.fields).toEqual({ audioPath: path, firstWordHold: { outcome: "abandoned", reason: "audio-context-suspended" } });
    expect(r.gate.disposed).toBe(true);
    expect(r.peer.replaced.map((track) => track?.id)).toEqual(["mic-track"]);
    // The sender watch stays stopped.
    r.call.connected();
    r.peer.sendingGrows = false;
    await vi.advanceTimersByTimeAsync(8_000);
    expect(r.fields.firstWordHold).toEqual({ outcome: "abandoned", reason: "audio-context-suspended" });
  });

  it("leaves a call that is no longer current alone", async () => {
    const r = rig();
    r.state.current = false;
    r.gate.stopContext("closed");
    await vi.advanceTimersByTimeAsync(10);
    expect(r.fields.firstWordHold).toEqual({ outcome: "held" });
    expect(r.peer.replaced).toEqual([]);
  });

  it("ends a fallback as stale when the call changes meanwhile", async () => {
    const r = rig();
    let give: (stream: MediaStream) => void = () => {};
    r.microphones.push(new Promise<MediaStream>((resolve) => (give = resolve)));
    r.call.connected();
    r.gate.stopContext("interrupted");
    await vi.advanceTimersByTimeAsync(10);
    r.state.current = false;
    give(microphone());
    await vi.advanceTimersByTimeAsync(10);
    expect(r.peer.replaced).toEqual([]);
    expect(r.marks.at(-1)).toEqual(["first-word-fallback-complete", { result: "stale", senderTrackId: "gate-track" }]);
  });
});
