// The audio recordings of one call: one segment per track on each of the connection's audio
// senders and receivers, a new segment whenever a slot's track changes, all held in memory up to
// 25 MiB and 250 segments (the program writes at most 256 files a bundle).

import { type SegmentDirection, segmentFileName } from "./recording-container";

export const RECORDINGS_LIMIT_BYTES = 25 * 1024 * 1024;
export const SEGMENTS_LIMIT = 250;
export const CHUNK_MS = 1_000;
export const STOP_LIMIT_MS = 5_000;

export interface TrackSlot {
  // "outgoing-" + the sender's index or "incoming-" + the receiver's index.
  key: string;
  direction: SegmentDirection;
  track: MediaStreamTrack;
}

export interface SegmentInfo {
  file: string;
  direction: SegmentDirection;
  trackId: string;
  label: string;
  startedAt: string;
  endedAt: string | null;
  mimeType: string;
}

export interface RecordedSegment {
  info: SegmentInfo;
  blob: Blob;
}

export interface AudioSegmentsDeps {
  // The container to ask for; null leaves it to the browser.
  mimeType: string | null;
  // A recorder of this one track.
  createRecorder(track: MediaStreamTrack, options: MediaRecorderOptions | undefined): MediaRecorder;
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  mark(name: string, detail?: unknown): void;
  error(kind: string, error: unknown): void;
}

interface Segment {
  key: string;
  track: MediaStreamTrack;
  info: SegmentInfo;
  chunks: Blob[];
  recorder: MediaRecorder;
  stopped: Promise<void>;
  done: boolean;
  finish(): void;
}

export class AudioSegments {
  private readonly segments: Segment[] = [];
  private readonly running = new Map<string, Segment>();
  private bytes = 0;
  private capped = false;

  constructor(private readonly deps: AudioSegmentsDeps) {}

  get totalBytes(): number {
    return this.bytes;
  }

  get count(): number {
    return this.segments.length;
  }

  get limited(): boolean {
    return this.capped;
  }

  // Stops segments whose slot has another track now or whose track ended; starts one for every
  // live track without a segment.
  sync(slots: TrackSlot[], recording: boolean): void {
    const byKey = new Map(slots.map((slot) => [slot.key, slot]));
    for (const [key, segment] of [...this.running]) {
      const slot = byKey.get(key);
      if (!recording || !slot || slot.track !== segment.track || segment.track.readyState === "ended") this.stop(segment);
    }
    if (!recording || this.capped) return;
    for (const slot of slots) {
      if (slot.track.readyState === "ended" || this.running.has(slot.key)) continue;
      if (this.segments.length >= SEGMENTS_LIMIT) {
        this.limit({ bytes: this.bytes, segments: SEGMENTS_LIMIT });
        return;
      }
      this.start(slot);
    }
  }

  // Stops every segment and waits for each (at most 5 s each).
  async stopAll(): Promise<void> {
    for (const segment of [...this.running.values()]) this.stop(segment);
    await Promise.all(this.segments.map((segment) => segment.stopped));
  }

  recordings(): RecordedSegment[] {
    return this.segments
      .filter((segment) => segment.done)
      .map((segment) => ({ info: segment.info, blob: new Blob(segment.chunks, { type: segment.info.mimeType }) }));
  }

  infos(): SegmentInfo[] {
    return this.segments.map((segment) => segment.info);
  }

  private start(slot: TrackSlot): void {
    const number = this.segments.length;
    let recorder: MediaRecorder;
    try {
      recorder = this.deps.createRecorder(slot.track, this.deps.mimeType ? { mimeType: this.deps.mimeType } : undefined);
      recorder.start(CHUNK_MS);
    } catch (error) {
      this.deps.error("recorder-start", error);
      return;
    }
    const mimeType = recorder.mimeType || this.deps.mimeType || "";
    let settle: () => void = () => {};
    const segment: Segment = {
      key: slot.key,
      track: slot.track,
      info: {
        file: segmentFileName(slot.direction, number, mimeType),
        direction: slot.direction,
        trackId: slot.track.id,
        label: slot.track.label,
        startedAt: new Date(this.deps.now()).toISOString(),
        endedAt: null,
        mimeType,
      },
      chunks: [],
      recorder,
      stopped: new Promise<void>((resolve) => (settle = resolve)),
      done: false,
      finish: () => {
        if (segment.done) return;
        segment.done = true;
        segment.info.endedAt ??= new Date(this.deps.now()).toISOString();
        settle();
      },
    };
    recorder.ondataavailable = (event: BlobEvent) => this.chunk(segment, event.data);
    recorder.onstop = () => segment.finish();
    recorder.onerror = (event: Event) => {
      this.deps.error("recorder", (event as Event & { error?: unknown }).error ?? event);
      this.stop(segment);
    };
    this.segments.push(segment);
    this.running.set(slot.key, segment);
  }

  private chunk(segment: Segment, data: Blob): void {
    if (data.size === 0) return;
    if (this.bytes + data.size > RECORDINGS_LIMIT_BYTES) {
      this.limit({ bytes: this.bytes });
      return;
    }
    this.bytes += data.size;
    segment.chunks.push(data);
  }

  // The call's recordings stop here; what was recorded is kept.
  private limit(detail: { bytes: number; segments?: number }): void {
    if (this.capped) return;
    this.capped = true;
    this.deps.mark("size-limit", detail);
    for (const segment of [...this.running.values()]) this.stop(segment);
  }

  private stop(segment: Segment): void {
    if (this.running.get(segment.key) === segment) this.running.delete(segment.key);
    if (segment.done || segment.info.endedAt !== null) return;
    segment.info.endedAt = new Date(this.deps.now()).toISOString();
    const finish = () => segment.finish();
    const timer = this.deps.setTimeout(() => {
      if (segment.done) return;
      this.deps.error("recorder-stop-timeout", new DOMException("The recorder did not stop within 5 s", "TimeoutError"));
      finish();
    }, STOP_LIMIT_MS);
    void segment.stopped.then(() => this.deps.clearTimeout(timer));
    try {
      if (segment.recorder.state !== "inactive") segment.recorder.stop();
      else finish();
    } catch (error) {
      this.deps.error("recorder-stop", error);
      finish();
    }
  }
}
