// Records one call's audio path for a support case: the peer connection's state changes, one
// statistics sample a second, every change of the audio tracks and senders, the first-word hold's
// progress, and the audio of each outgoing and incoming track. At the call's end it hands a
// manifest, a statistics file and the recordings to the deliverer. The call itself is never
// affected: every failure here becomes an error text in the manifest.

import { type Clock, systemClock } from "@/shared/time/clock";
import { AudioSegments, type TrackSlot } from "./audio-segments";
import { DiagnosticsLog, METADATA_FILES_BYTES, STATS_SLACK_BYTES, type DiagnosticsStats } from "./diagnostics-log";
import { type MediaSnapshot, type MediaSources, mediaSnapshot, mediaStateKey, snapshotTracks } from "./media-snapshot";
import { chooseContainer } from "./recording-container";
import { type KeptReport, selectStats } from "./stats-selection";

export const SAMPLE_MS = 1_000;
export const FULL_SNAPSHOT_MS = 10_000;
const PEER_EVENTS = ["connectionstatechange", "iceconnectionstatechange", "icegatheringstatechange", "signalingstatechange"] as const;

export interface CallIdentity {
  callId: string;
  startedAt: string;
  // The call's number within the current registration.
  sessionCallOrdinal: number;
  providerCallId?: string;
  telnyxCallControlId?: string;
  routedCallKey?: string;
}

export interface RecorderSources {
  peerConnection(): RTCPeerConnection | null;
  // Read again at the end: some identifiers arrive during the call.
  identity(): CallIdentity;
  // Whether the first-word hold's shared audio context existed at the start.
  contextWarm: boolean;
  devices(): unknown;
  subscribeDevices?(listener: () => void): () => void;
  media(): Omit<MediaSources, "peerConnection">;
  // Audio is recorded only while this holds (the debug toggle and the switch both on).
  recording(): boolean;
}

export interface DiagnosticsFiles {
  manifest: Record<string, unknown>;
  stats: DiagnosticsStats;
  files: Array<{ name: string; blob: Blob }>;
}

export interface RecorderDeps {
  deliver(files: DiagnosticsFiles): Promise<void>;
  // "0.34.0 (unknown)": the product version and the build's commit.
  appVersion: string;
  clock?: Clock;
  createRecorder?: (track: MediaStreamTrack, options: MediaRecorderOptions | undefined) => MediaRecorder;
  isTypeSupported?: (type: string) => boolean;
  log?: Pick<Console, "warn">;
}

// The kind of a failure, ": " and the error's name.
export function errorText(kind: string, error: unknown): string {
  const name = error instanceof Error || error instanceof DOMException ? error.name : typeof error === "string" ? error : "Error";
  return `${kind}: ${name}`;
}

export class CallDiagnosticsRecorder {
  private readonly clock: Clock;
  private readonly log: Pick<Console, "warn">;
  private readonly metadata = new DiagnosticsLog();
  private readonly segments: AudioSegments;
  private readonly codecs: Record<string, KeptReport> = {};
  private readonly watchedTracks = new Set<MediaStreamTrack>();
  private peer: RTCPeerConnection | null = null;
  private timer: unknown = null;
  private stopDevices: (() => void) | null = null;
  private mediaKey: string | null = null;
  private mediaRevision = 0;
  private fullRevision = -1;
  private fullAt = 0;
  private lastContextTime: number | null = null;
  private sampling = false;
  private captureOff = false;
  private finished: Promise<void> | null = null;
  private readonly onPeerState = (event: Event) => {
    this.event(event.type, this.peerStates());
    this.sync();
  };
  private readonly onTrackChange = () => this.sync();
  private readonly onPeerTrack = () => this.sync();

  // Starts recording, or logs why it cannot and answers null.
  static start(sources: RecorderSources, deps: RecorderDeps): CallDiagnosticsRecorder | null {
    try {
      return new CallDiagnosticsRecorder(sources, deps);
    } catch (error) {
      (deps.log ?? console).warn("[call-diagnostics] unavailable", error instanceof Error ? error.name : String(error));
      return null;
    }
  }

  private constructor(
    private readonly sources: RecorderSources,
    private readonly deps: RecorderDeps,
  ) {
    this.clock = deps.clock ?? systemClock;
    this.log = deps.log ?? console;
    const isTypeSupported = deps.isTypeSupported ?? (typeof MediaRecorder === "function" ? (type: string) => MediaRecorder.isTypeSupported(type) : undefined);
    const createRecorder = deps.createRecorder ?? ((track, options) => new MediaRecorder(new MediaStream([track]), options));
    this.segments = new AudioSegments({
      mimeType: chooseContainer(isTypeSupported),
      createRecorder,
      now: () => this.clock.now(),
      setTimeout: (callback, ms) => this.clock.setTimeout(callback, ms),
      clearTimeout: (handle) => this.clock.clearTimeout(handle),
      mark: (name, detail) => this.event(name, detail),
      error: (kind, error) => this.error(kind, error),
    });
    this.stopDevices = sources.subscribeDevices?.(() => this.sync()) ?? null;
    this.sync();
    this.schedule();
  }

  // An event of the call (the adapter's marks), then a fresh look at the media.
  mark(name: string, detail?: unknown): void {
    if (this.finished) return;
    this.event(name, detail);
    this.sync();
  }

  sync(): void {
    if (this.finished) return;
    try {
      this.followPeer();
      const snapshot = this.snapshot();
      this.watchTracks(snapshot.tracks);
      const key = mediaStateKey(snapshot.media);
      if (key !== this.mediaKey) {
        this.mediaKey = key;
        this.mediaRevision += 1;
        this.event("media-state", snapshot.media);
      }
      const recording = this.sources.recording();
      if (!recording && !this.captureOff) {
        this.captureOff = true;
        this.event("audio-capture-off");
      }
      this.segments.sync(recording ? this.slots() : [], recording);
    } catch (error) {
      this.error("track-observation", error);
    }
  }

  // Once: stops recording, then hands everything to the deliverer.
  finish(reason: string): Promise<void> {
    this.finished ??= this.complete(reason);
    return this.finished;
  }

  private async complete(reason: string): Promise<void> {
    this.event("hangup", { reason });
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.stopDevices?.();
    this.followPeer(null);
    for (const track of this.watchedTracks) this.unwatch(track);
    this.watchedTracks.clear();
    try {
      await this.segments.stopAll();
      const recordings = this.segments.recordings();
      const manifest = {
        ...this.sources.identity(),
        contextWarmAtStart: this.sources.contextWarm,
        version: 1,
        endedAt: new Date(this.clock.now()).toISOString(),
        appVersion: this.deps.appVersion,
        devices: this.sources.devices(),
        codecs: this.codecs,
        recordings: this.segments.infos(),
        errors: this.metadata.errorTexts(),
      };
      const ordered = orderIdentity(manifest);
      const manifestBytes = new TextEncoder().encode(JSON.stringify(ordered)).length;
      this.metadata.trimTo(METADATA_FILES_BYTES - manifestBytes - STATS_SLACK_BYTES);
      await this.deps.deliver({
        manifest: ordered,
        stats: this.metadata.stats(),
        files: recordings.map((recording) => ({ name: recording.info.file, blob: recording.blob })),
      });
    } catch (error) {
      this.log.warn("[call-diagnostics]", errorText("export", error));
    }
  }

  private schedule(): void {
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      if (this.finished) return;
      this.sync();
      void this.sample();
      this.schedule();
    }, SAMPLE_MS);
  }

  private async sample(): Promise<void> {
    const pc = this.sources.peerConnection();
    if (this.sampling || !pc) return;
    this.sampling = true;
    try {
      const stats = await pc.getStats();
      if (this.finished) return;
      const { reports, codecs } = selectStats(stats);
      Object.assign(this.codecs, codecs);
      const now = this.clock.now();
      const { media } = this.snapshot();
      const full = this.fullRevision !== this.mediaRevision || now - this.fullAt >= FULL_SNAPSHOT_MS;
      if (full) {
        this.fullRevision = this.mediaRevision;
        this.fullAt = now;
      }
      const time = media.context.currentTime;
      const contextTimeDelta = time !== null && this.lastContextTime !== null ? time - this.lastContextTime : null;
      this.lastContextTime = time;
      const kept = full ? { ...media, contextTimeDelta } : { context: media.context, firstWord: media.firstWord, contextTimeDelta };
      this.metadata.addSample({ at: new Date(now).toISOString(), reports, media: kept });
    } catch (error) {
      this.error("stats", error);
    } finally {
      this.sampling = false;
    }
  }

  private snapshot(): { media: MediaSnapshot; tracks: MediaStreamTrack[] } {
    const sources: MediaSources = { ...this.sources.media(), peerConnection: this.sources.peerConnection() };
    return { media: mediaSnapshot(sources), tracks: snapshotTracks(sources) };
  }

  private slots(): TrackSlot[] {
    const pc = this.sources.peerConnection();
    if (!pc) return [];
    const slots: TrackSlot[] = [];
    pc.getSenders().forEach((sender, index) => {
      if (sender.track?.kind === "audio") slots.push({ key: `outgoing-${index}`, direction: "outgoing", track: sender.track });
    });
    pc.getReceivers().forEach((receiver, index) => {
      if (receiver.track?.kind === "audio") slots.push({ key: `incoming-${index}`, direction: "incoming", track: receiver.track });
    });
    return slots;
  }

  // Moves the listeners to the call's current peer connection.
  private followPeer(next: RTCPeerConnection | null = this.sources.peerConnection()): void {
    if (next === this.peer) return;
    const previous = this.peer;
    if (previous) {
      for (const name of PEER_EVENTS) previous.removeEventListener(name, this.onPeerState);
      previous.removeEventListener("track", this.onPeerTrack);
    }
    this.peer = next;
    if (!next || this.finished) return;
    for (const name of PEER_EVENTS) next.addEventListener(name, this.onPeerState);
    next.addEventListener("track", this.onPeerTrack);
    this.event("peer-state", this.peerStates());
  }

  private peerStates() {
    const pc = this.peer;
    return {
      connectionState: pc?.connectionState ?? null,
      iceConnectionState: pc?.iceConnectionState ?? null,
      iceGatheringState: pc?.iceGatheringState ?? null,
      signalingState: pc?.signalingState ?? null,
    };
  }

  private watchTracks(tracks: MediaStreamTrack[]): void {
    for (const track of tracks) {
      if (this.watchedTracks.has(track)) continue;
      this.watchedTracks.add(track);
      track.addEventListener("ended", this.onTrackChange);
      track.addEventListener("mute", this.onTrackChange);
      track.addEventListener("unmute", this.onTrackChange);
    }
  }

  private unwatch(track: MediaStreamTrack): void {
    track.removeEventListener("ended", this.onTrackChange);
    track.removeEventListener("mute", this.onTrackChange);
    track.removeEventListener("unmute", this.onTrackChange);
  }

  private event(name: string, detail?: unknown): void {
    this.metadata.addEvent({ at: new Date(this.clock.now()).toISOString(), name, ...(detail !== undefined ? { detail } : {}) });
  }

  private error(kind: string, error: unknown): void {
    const text = errorText(kind, error);
    this.log.warn("[call-diagnostics]", text);
    this.metadata.addError(text);
  }
}

// The manifest opens with the call's identity, in its own order.
function orderIdentity(manifest: Record<string, unknown>): Record<string, unknown> {
  const head = ["callId", "startedAt", "sessionCallOrdinal", "contextWarmAtStart", "providerCallId", "telnyxCallControlId", "routedCallKey"];
  const ordered: Record<string, unknown> = {};
  for (const key of head) if (manifest[key] !== undefined) ordered[key] = manifest[key];
  for (const [key, value] of Object.entries(manifest)) if (!(key in ordered)) ordered[key] = value;
  return ordered;
}
