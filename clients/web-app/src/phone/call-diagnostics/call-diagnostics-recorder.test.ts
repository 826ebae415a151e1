import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { systemClock } from "@/shared/time/clock";
import { RECORDINGS_LIMIT_BYTES, SEGMENTS_LIMIT } from "./audio-segments";
import { CallDiagnosticsRecorder, type DiagnosticsFiles, type RecorderSources } from "./call-diagnostics-recorder";
import { METADATA_BUDGET_BYTES, type DiagnosticsEvent } from "./diagnostics-log";

class FakeTrack extends EventTarget {
  readyState: "live" | "ended" = "live";
  enabled = true;
  muted = false;
  constructor(
    readonly id: string,
    readonly kind = "audio",
    readonly label = `${id} label`,
  ) {
    super();
  }
  end() {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

// A recorder that hands over one chunk of `chunkBytes` a second and one more when stopped.
class FakeRecorder {
  static all: FakeRecorder[] = [];
  static chunkBytes = 1_000;
  static stubborn = false;
  state: "inactive" | "recording" = "inactive";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  constructor(
    readonly track: FakeTrack,
    readonly options: MediaRecorderOptions | undefined,
  ) {
    FakeRecorder.all.push(this);
  }
  get mimeType() {
    return this.options?.mimeType ?? "";
  }
  start(timeslice: number) {
    this.state = "recording";
    this.timer = setInterval(() => this.emit(), timeslice);
  }
  stop() {
    if (FakeRecorder.stubborn) return;
    if (this.timer) clearInterval(this.timer);
    this.state = "inactive";
    queueMicrotask(() => {
      this.emit();
      this.onstop?.();
    });
  }
  private emit() {
    this.ondataavailable?.({ data: new Blob([new Uint8Array(FakeRecorder.chunkBytes)]) });
  }
}

class FakePeer extends EventTarget {
  connectionState = "connected";
  iceConnectionState = "connected";
  iceGatheringState = "complete";
  signalingState = "stable";
  senders: Array<{ track: FakeTrack | null; getParameters(): { encodings: Array<{ active: boolean }> } }> = [];
  receivers: Array<{ track: FakeTrack }> = [];
  statsCalls = 0;
  sendTrack(track: FakeTrack | null) {
    const sender = this.senders[0];
    if (sender) sender.track = track;
    else this.senders.push({ track, getParameters: () => ({ encodings: [{ active: true }] }) });
  }
  getSenders() {
    return this.senders;
  }
  getReceivers() {
    return this.receivers;
  }
  getTransceivers() {
    return [];
  }
  async getStats() {
    this.statsCalls += 1;
    return new Map<string, Record<string, unknown>>([
      ["OT1", { id: "OT1", type: "outbound-rtp", kind: "audio", packetsSent: this.statsCalls * 50 }],
      ["C1", { id: "C1", type: "codec", mimeType: "audio/opus", clockRate: 48_000 }],
    ]);
  }
}

interface Rig {
  recorder: CallDiagnosticsRecorder;
  peer: FakePeer;
  delivered: DiagnosticsFiles[];
  warnings: string[];
  recording: { on: boolean };
}

function rig(options: { mimeTypes?: string[] } = {}): Rig {
  const peer = new FakePeer();
  peer.sendTrack(new FakeTrack("mic-1"));
  peer.receivers.push({ track: new FakeTrack("remote-1") });
  const delivered: DiagnosticsFiles[] = [];
  const warnings: string[] = [];
  const recording = { on: true };
  const sources: RecorderSources = {
    peerConnection: () => peer as unknown as RTCPeerConnection,
    identity: () => ({ callId: "call-7", startedAt: "2026-12-14T22:00:00.000Z", sessionCallOrdinal: 2, providerCallId: "rk-1" }),
    contextWarm: true,
    devices: () => ({ activeInput: { deviceId: "a", label: "Headset" } }),
    media: () => ({
      rawMicrophone: null,
      firstWordStream: null,
      chosenStream: null,
      firstWord: null,
      context: { exists: true, state: "running", currentTime: Date.now() / 1000 },
    }),
    recording: () => recording.on,
  };
  const recorder = CallDiagnosticsRecorder.start(sources, {
    appVersion: "0.34.0 (unknown)",
    clock: systemClock,
    deliver: async (files) => {
      delivered.push(files);
    },
    createRecorder: (track, opts) => new FakeRecorder(track as unknown as FakeTrack, opts) as unknown as MediaRecorder,
    isTypeSupported: (type) => (options.mimeTypes ?? ["audio/webm;codecs=opus", "audio/webm"]).includes(type),
    log: { warn: (...args: unknown[]) => warnings.push(args.join(" ")) },
  })!;
  return { recorder, peer, delivered, warnings, recording };
}

const names = (events: DiagnosticsEvent[]) => events.map((event) => event.name);

beforeEach(() => {
  vi.useFakeTimers();
  FakeRecorder.all = [];
  FakeRecorder.chunkBytes = 1_000;
  FakeRecorder.stubborn = false;
});

afterEach(() => {
  vi.useRealTimers();
});

describe("a call's diagnostics", () => {
  it("delivers the recordings in start order, then the manifest and the statistics", async () => {
    const r = rig();
    r.recorder.mark("accept-click");
    await vi.advanceTimersByTimeAsync(3_000);
    await r.recorder.finish("remote");
    expect(r.delivered).toHaveLength(1);
    const { manifest, stats, files } = r.delivered[0]!;
    expect(files.map((file) => file.name)).toEqual(["outgoing-0.webm", "incoming-1.webm"]);
    expect(files.every((file) => file.blob.size > 0 && file.blob.type === "audio/webm;codecs=opus")).toBe(true);
    expect(Object.keys(manifest)).toEqual([
      "callId", "startedAt", "sessionCallOrdinal", "contextWarmAtStart", "providerCallId",
      "version", "endedAt", "appVersion", "devices", "codecs", "recordings", "errors",
    ]);
    expect(manifest).toMatchObject({
      callId: "call-7",
      sessionCallOrdinal: 2,
      contextWarmAtStart: true,
      version: 1,
      appVersion: "0.34.0 (unknown)",
      devices: { activeInput: { label: "Headset" } },
      codecs: { C1: { id: "C1", type: "codec", mimeType: "audio/opus", clockRate: 48_000 } },
      errors: [],
    });
    expect(manifest.recordings).toEqual([
      expect.objectContaining({ file: "outgoing-0.webm", direction: "outgoing", trackId: "mic-1", label: "mic-1 label", mimeType: "audio/webm;codecs=opus" }),
      expect.objectContaining({ file: "incoming-1.webm", direction: "incoming", trackId: "remote-1" }),
    ]);
    expect(names(stats.events).slice(0, 3)).toEqual(["peer-state", "media-state", "accept-click"]);
    expect(names(stats.events).at(-1)).toBe("hangup");
    expect(stats.events.at(-1)?.detail).toEqual({ reason: "remote" });
    expect(stats.samples).toHaveLength(3);
    // The first sample has the full media state; the next ones only the context and the hold.
    expect(Object.keys((stats.samples[0] as { media: object }).media)).toContain("tracks");
    expect(Object.keys((stats.samples[1] as { media: object }).media)).toEqual(["context", "firstWord", "contextTimeDelta"]);
    expect(stats).toMatchObject({ droppedEvents: 0, droppedSamples: 0, droppedErrors: 0 });
    // Finished once.
    await r.recorder.finish("local");
    expect(r.delivered).toHaveLength(1);
  });

  it("ends the outgoing segment when the microphone changes and starts the next number", async () => {
    const r = rig();
    await vi.advanceTimersByTimeAsync(1_000);
    r.peer.sendTrack(new FakeTrack("mic-2"));
    r.recorder.mark("device-switch", { input: "mic-2 label" });
    await vi.advanceTimersByTimeAsync(1_000);
    await r.recorder.finish("local");
    const recordings = r.delivered[0]!.manifest.recordings as Array<{ file: string; trackId: string; endedAt: string | null }>;
    expect(recordings.map((s) => [s.file, s.trackId])).toEqual([
      ["outgoing-0.webm", "mic-1"],
      ["incoming-1.webm", "remote-1"],
      ["outgoing-2.webm", "mic-2"],
    ]);
    expect(recordings.every((s) => s.endedAt !== null)).toBe(true);
  });

  it("takes the first container the browser records, and names the files after it", async () => {
    const r = rig({ mimeTypes: ["audio/mp4", "audio/webm"] });
    await r.recorder.finish("local");
    expect(r.delivered[0]!.files.map((file) => file.name)).toEqual(["outgoing-0.m4a", "incoming-1.m4a"]);
  });

  it("stops all recording past 25 MiB, marks the limit and still delivers what was recorded", async () => {
    FakeRecorder.chunkBytes = 4 * 1024 * 1024;
    const r = rig();
    await vi.advanceTimersByTimeAsync(4_000);
    await r.recorder.finish("remote");
    const { files, stats } = r.delivered[0]!;
    const total = files.reduce((sum, file) => sum + file.blob.size, 0);
    expect(total).toBeLessThanOrEqual(RECORDINGS_LIMIT_BYTES);
    expect(total).toBe(6 * 4 * 1024 * 1024);
    const limits = stats.events.filter((event) => event.name === "size-limit");
    expect(limits).toEqual([expect.objectContaining({ detail: { bytes: 6 * 4 * 1024 * 1024 } })]);
    expect(FakeRecorder.all.every((recorder) => recorder.state === "inactive")).toBe(true);
  });

  it(`records at most ${SEGMENTS_LIMIT} segments, then stops recording audio`, async () => {
    const r = rig();
    for (let i = 2; i <= SEGMENTS_LIMIT + 5; i += 1) {
      r.peer.sendTrack(new FakeTrack(`mic-${i}`));
      r.recorder.sync();
    }
    await r.recorder.finish("local");
    const { manifest, files, stats } = r.delivered[0]!;
    expect((manifest.recordings as unknown[]).length).toBe(SEGMENTS_LIMIT);
    expect(files.length + 2).toBeLessThanOrEqual(256);
    expect(stats.events.filter((event) => event.name === "size-limit")).toEqual([
      expect.objectContaining({ detail: { bytes: expect.any(Number), segments: SEGMENTS_LIMIT } }),
    ]);
  });

  it("records no audio once the debug toggle or the switch goes off", async () => {
    const r = rig();
    await vi.advanceTimersByTimeAsync(1_000);
    r.recording.on = false;
    await vi.advanceTimersByTimeAsync(1_000);
    expect(FakeRecorder.all.every((recorder) => recorder.state === "inactive")).toBe(true);
    r.peer.sendTrack(new FakeTrack("mic-2"));
    r.recorder.sync();
    await r.recorder.finish("local");
    expect(FakeRecorder.all).toHaveLength(2);
    expect(names(r.delivered[0]!.stats.events)).toContain("audio-capture-off");
  });

  it("abandons a recorder that does not stop within 5 s", async () => {
    const r = rig();
    FakeRecorder.stubborn = true;
    const finished = r.recorder.finish("local");
    await vi.advanceTimersByTimeAsync(5_000);
    await finished;
    expect(r.delivered[0]!.manifest.errors).toEqual(["recorder-stop-timeout: TimeoutError", "recorder-stop-timeout: TimeoutError"]);
    expect(r.warnings).toContain("[call-diagnostics] recorder-stop-timeout: TimeoutError");
  });

  it("keeps a long call's metadata within 1 MiB, losing the newest samples first", async () => {
    const r = rig();
    for (let i = 0; i < 800; i += 1) r.recorder.mark("note", { text: "x".repeat(1_000) });
    // Samples fill the rest of the budget long before the call ends.
    await vi.advanceTimersByTimeAsync(900_000);
    await r.recorder.finish("remote");
    const { manifest, stats } = r.delivered[0]!;
    const statsBytes = new TextEncoder().encode(JSON.stringify(stats)).length;
    const manifestBytes = new TextEncoder().encode(JSON.stringify(manifest)).length;
    expect(manifestBytes + statsBytes).toBeLessThanOrEqual(1024 * 1024);
    expect(statsBytes).toBeLessThanOrEqual(METADATA_BUDGET_BYTES + 256);
    expect(stats.droppedSamples).toBeGreaterThan(0);
    // The oldest samples stay, the newest went.
    const times = stats.samples.map((sample) => Date.parse((sample as { at: string }).at));
    expect(times[0]).toBeLessThan(Date.now() - 600_000);
    expect(Math.max(...times)).toBeLessThan(Date.now() - 200_000);
    expect(names(stats.events).filter((name) => name === "note")).toHaveLength(800);
  });
});
