// The first-word hold of one accepted call, as the WebRTC phone runs it: arms the gate, releases
// it once the caller's audio path is up (remote audio seen, or a fallback timer), watches that what
// the call sends keeps moving, and puts the raw microphone back on the call when the hold stalls or
// its audio context stops. The call itself is never ended by the hold.

import type { Clock } from "@/shared/time/clock";
import type { FirstWordHoldOutcome } from "../telephony/types";
import type { FirstWordGate } from "./first-word-gate";
import type { PhaseReport, ProgressReport } from "./hold-processor";
import { audioPacketsReceived, audioPacketsSent, transportConnected } from "./rtp-stats";

export const REMOTE_AUDIO_POLL_MS = 40;
export const RELEASE_FALLBACK_MS = 2_500;
export const SENDER_WATCH_MS = 500;
export const FIRST_DEADLINE_MS = 6_000;
export const CONNECTED_DEADLINE_MS = 10_000;
export const RELEASED_DEADLINE_MS = 3_000;
export const STALL_MS = 1_500;
export const AFTER_FALLBACK_MS = 5_000;

export type AudioPath = "connecting" | "open";
export type FallbackResult = "sent" | "stale" | "failed";

// What the call lends its hold. Every check tests that the call is still the adapter's current one.
export interface FirstWordCallHost {
  clock: Clock;
  isCurrent(): boolean;
  // "connected", "held", … of the call record, while it is current.
  status(): string | null;
  muted(): boolean;
  // Whether the call has connected at all.
  hasConnected(): boolean;
  peerConnection(): RTCPeerConnection | null;
  // Writes the record's first-word fields (null removes `audioPath`).
  update(fields: { audioPath?: AudioPath | null; firstWordHold?: FirstWordHoldOutcome }): void;
  // The caller can hear the user now.
  onReleased(): void;
  // The open microphone when it still runs, else a newly opened one.
  liveMicrophone(): Promise<MediaStream>;
  adoptLocalStream(stream: MediaStream): void;
  // The gate is gone: microphone switches go straight to the call's sender again.
  unroute(): void;
  mark(name: string, detail?: unknown): void;
  log?: Pick<Console, "warn" | "info">;
}

interface Mark {
  value: number | null;
  at: number;
}

interface SenderWatch {
  deadline: number;
  everEligible: boolean;
  everConnected: boolean;
  seenReleased: boolean;
  contextTime: Mark;
  outputSamples: Mark;
  packetsSent: Mark;
  fallbackAt: number | null;
  timer: unknown;
  stopped: boolean;
  unsubscribeProgress: () => void;
}

function audioSender(pc: RTCPeerConnection | null): RTCRtpSender | undefined {
  return pc?.getSenders().find((sender) => !sender.track || sender.track.kind === "audio");
}

export class FirstWordCall {
  private gate: FirstWordGate | null;
  private readonly log: Pick<Console, "warn" | "info">;
  private opened = false;
  private started = false;
  private fallbackReason: string | null = null;
  private fellBack = false;
  // After the audio context stopped, nothing is left to watch.
  private watching = true;
  private remoteTimer: unknown = null;
  private releaseTimer: unknown = null;
  private remoteStatsPending = false;
  private remoteBaseline: number | null = null;
  private readonly seenMuted = new Set<string>();
  private sender: SenderWatch | null = null;
  private lastOutput: ProgressReport | null = null;
  private disposed = false;

  constructor(
    gate: FirstWordGate,
    private readonly host: FirstWordCallHost,
  ) {
    this.gate = gate;
    this.log = host.log ?? console;
  }

  // The gate carries the call's microphone from now on.
  get routesInput(): boolean {
    return this.gate !== null;
  }

  get currentGate(): FirstWordGate | null {
    return this.gate;
  }

  // At Accept, once the gate holds the microphone: the path is connecting until the release.
  arm(): void {
    const gate = this.gate;
    if (!gate) return;
    gate.onReport((report) => this.heard(report));
    this.host.update({ audioPath: "connecting", firstWordHold: { outcome: "held" } });
    gate.watchHealth((state) => this.contextStopped(gate, state));
  }

  setInput(stream: MediaStream): boolean {
    if (!this.gate) return false;
    this.gate.setInput(stream);
    return true;
  }

  setMuted(muted: boolean): void {
    this.gate?.setMuted(muted);
  }

  // The call became connected: start listening for the caller's audio path and watching the sender.
  connected(): void {
    if (this.disposed || this.started) return;
    this.started = true;
    if (this.gate && !this.gate.isReleased) {
      this.watchRemoteAudio();
      this.releaseTimer = this.host.clock.setTimeout(() => this.gate?.release("fallback"), RELEASE_FALLBACK_MS);
    }
    if (this.watching) this.startSenderWatch();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.stopReleaseWatchers();
    this.stopSenderWatch();
    this.gate?.dispose();
    this.gate = null;
  }

  // --- Release --------------------------------------------------------------------------------

  private heard(report: PhaseReport): void {
    if (this.disposed || !this.host.isCurrent()) return;
    if (report.phase === "release" || report.phase === "capped") {
      this.host.mark("first-word-hold-release", report);
      this.markOpen();
    }
  }

  // The caller can hear the user: stop looking for the audio path, say so, and play the tone.
  private markOpen(): void {
    this.stopReleaseWatchers();
    if (this.opened) return;
    this.opened = true;
    this.host.update({ audioPath: "open" });
    this.host.onReleased();
  }

  private watchRemoteAudio(): void {
    const tick = () => {
      this.remoteTimer = null;
      if (this.disposed || !this.gate || this.gate.isReleased || !this.host.isCurrent()) return;
      this.pollRemoteAudio();
      if (this.gate && !this.gate.isReleased) this.remoteTimer = this.host.clock.setTimeout(tick, REMOTE_AUDIO_POLL_MS);
    };
    tick();
  }

  private pollRemoteAudio(): void {
    const gate = this.gate;
    const pc = this.host.peerConnection();
    if (!gate || !pc) return;
    for (const receiver of pc.getReceivers()) {
      const track = receiver.track;
      if (!track || track.kind !== "audio") continue;
      if (track.muted) {
        this.seenMuted.add(track.id);
      } else if (this.seenMuted.has(track.id)) {
        gate.release("remote-track-unmuted");
        return;
      }
    }
    if (this.remoteStatsPending) return;
    this.remoteStatsPending = true;
    pc.getStats()
      .then((report) => {
        const received = audioPacketsReceived(report);
        if (this.remoteBaseline === null) this.remoteBaseline = received;
        else if (received > this.remoteBaseline && this.gate === gate && this.host.isCurrent()) gate.release("inbound-rtp");
      })
      .catch(() => {})
      .finally(() => {
        this.remoteStatsPending = false;
      });
  }

  private stopReleaseWatchers(): void {
    if (this.remoteTimer !== null) this.host.clock.clearTimeout(this.remoteTimer);
    if (this.releaseTimer !== null) this.host.clock.clearTimeout(this.releaseTimer);
    this.remoteTimer = null;
    this.releaseTimer = null;
  }

  // --- Sender watch ---------------------------------------------------------------------------

  private startSenderWatch(): void {
    const now = this.host.clock.now();
    const watch: SenderWatch = {
      deadline: now + FIRST_DEADLINE_MS,
      everEligible: false,
      everConnected: false,
      seenReleased: false,
      contextTime: { value: null, at: now },
      outputSamples: { value: null, at: now },
      packetsSent: { value: null, at: now },
      fallbackAt: null,
      timer: null,
      stopped: false,
      unsubscribeProgress: this.gate?.subscribeOutputProgress((progress) => (this.lastOutput = progress)) ?? (() => {}),
    };
    this.sender = watch;
    watch.timer = this.host.clock.setTimeout(() => void this.senderPass(watch), SENDER_WATCH_MS);
  }

  private stopSenderWatch(): void {
    const watch = this.sender;
    if (!watch) return;
    watch.stopped = true;
    if (watch.timer !== null) this.host.clock.clearTimeout(watch.timer);
    watch.unsubscribeProgress();
    this.sender = null;
  }

  private async senderPass(watch: SenderWatch): Promise<void> {
    watch.timer = null;
    if (watch.stopped) return;
    if (!this.host.isCurrent()) {
      this.stopSenderWatch();
      return;
    }
    const clock = this.host.clock;
    const pc = this.host.peerConnection();
    const eligible = this.host.status() === "connected" && !this.host.muted() && pc !== null;
    if (!eligible || !pc) {
      this.resetMarks(watch, clock.now());
    } else {
      watch.everEligible = true;
      let report: RTCStatsReport | null = null;
      try {
        report = await pc.getStats();
      } catch {
        report = null;
      }
      if (watch.stopped || !this.host.isCurrent()) return;
      const now = clock.now();
      if (!report || !transportConnected(pc.connectionState, report)) {
        this.resetMarks(watch, now);
      } else {
        if (!watch.everConnected) {
          watch.everConnected = true;
          watch.deadline = now + CONNECTED_DEADLINE_MS;
        }
        if (this.gate?.isReleased && !watch.seenReleased) {
          watch.seenReleased = true;
          watch.deadline = Math.max(watch.deadline, now + RELEASED_DEADLINE_MS);
        }
        const sent = audioPacketsSent(report);
        if (watch.fallbackAt === null) {
          const reason = this.stallReason(watch, now, sent);
          if (reason) {
            watch.fallbackAt = now;
            watch.deadline = now + AFTER_FALLBACK_MS;
            void this.fallBack(reason, true);
          }
        } else if (now - watch.fallbackAt >= STALL_MS && sent === 0) {
          if (this.fallbackReason !== "microphone-unavailable") this.abandon("transport-stalled");
          this.stopSenderWatch();
          return;
        }
      }
    }
    if (watch.stopped) return;
    if (clock.now() >= watch.deadline) {
      if (watch.everEligible && !watch.everConnected) this.abandon("transport-not-connected");
      this.stopSenderWatch();
      return;
    }
    watch.timer = clock.setTimeout(() => void this.senderPass(watch), SENDER_WATCH_MS);
  }

  // Before any fallback: the hold's context and output must move, and so must what the call sends.
  private stallReason(watch: SenderWatch, now: number, sent: number): string | null {
    const moved = (mark: Mark, value: number | null) => {
      if (value !== null && value !== mark.value) {
        mark.value = value;
        mark.at = now;
      }
      return now - mark.at < STALL_MS;
    };
    let reason: string | null = null;
    if (this.gate) {
      const contextMoved = moved(watch.contextTime, this.gate.progress.contextTime);
      const outputMoved = moved(watch.outputSamples, this.lastOutput?.outputSamples ?? null);
      if (!contextMoved || !outputMoved) reason = "context-stalled";
    }
    if (!moved(watch.packetsSent, sent) && !reason) reason = "sender-stalled";
    return reason;
  }

  private resetMarks(watch: SenderWatch, now: number): void {
    watch.contextTime.at = now;
    watch.outputSamples.at = now;
    watch.packetsSent.at = now;
  }

  // --- Health and fallback --------------------------------------------------------------------

  private contextStopped(gate: FirstWordGate, state: string): void {
    if (this.disposed || this.gate !== gate || !this.host.isCurrent()) return;
    this.log.warn("First-word hold stopped; back to the microphone");
    this.watching = false;
    this.stopReleaseWatchers();
    this.stopSenderWatch();
    this.abandon(`audio-context-${state}`);
    if (this.host.hasConnected()) this.markOpen();
    else {
      this.opened = true;
      this.host.update({ audioPath: null });
    }
    void this.fallBack(`audio-context-${state}`, false);
  }

  private abandon(reason: string): void {
    this.fallbackReason = reason;
    this.host.update({ firstWordHold: { outcome: "abandoned", reason } });
  }

  // Puts a live microphone back on the call in place of the hold; once per call.
  private async fallBack(reason: string, fromSenderWatch: boolean): Promise<void> {
    if (this.fellBack) return;
    this.fellBack = true;
    if (fromSenderWatch) {
      this.abandon(reason);
      this.markOpen();
    }
    this.host.mark("first-word-fallback", { reason });
    this.gate?.dispose();
    this.gate = null;
    this.host.unroute();
    const senderTrackId = () => audioSender(this.host.peerConnection())?.track?.id ?? null;
    this.host.mark("first-word-fallback-start", { senderTrackId: senderTrackId() });
    let result: FallbackResult | null = null;
    for (let attempt = 0; attempt < 2 && result === null; attempt += 1) {
      result = await this.restoreMicrophone();
    }
    if (result === null) {
      this.log.warn("Could not put a live microphone back on the call");
      this.abandon("microphone-unavailable");
      result = "failed";
    }
    if (!this.disposed) this.host.mark("first-word-fallback-complete", { result, senderTrackId: senderTrackId() });
  }

  // One try: "sent", "stale" (the call changed), or null when this try failed.
  private async restoreMicrophone(): Promise<FallbackResult | null> {
    if (this.disposed || !this.host.isCurrent()) return "stale";
    let stream: MediaStream;
    try {
      stream = await this.host.liveMicrophone();
    } catch (error) {
      this.log.warn("Could not reopen the microphone", error);
      return null;
    }
    if (this.disposed || !this.host.isCurrent()) return "stale";
    const track = stream.getAudioTracks()[0];
    if (track) track.enabled = !this.host.muted();
    this.host.adoptLocalStream(stream);
    const sender = audioSender(this.host.peerConnection());
    if (!sender || !track) return "sent";
    try {
      await sender.replaceTrack(track);
    } catch (error) {
      this.log.warn("Could not restore the microphone track", error);
      return null;
    }
    return this.disposed || !this.host.isCurrent() ? "stale" : "sent";
  }
}
