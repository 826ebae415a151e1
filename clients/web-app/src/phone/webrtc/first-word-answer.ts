// The first-word hold as the WebRTC phone answers with it: whether the application wants it, and
// the hold of the accepted call while it lives (see ../first-word-hold/first-word-call.ts).

import type { Clock } from "@/shared/time/clock";
import type { CallAudioDevices } from "../call-audio/call-audio-devices";
import type { FirstWordAudio } from "../first-word-hold/first-word-audio";
import { FirstWordCall, type FirstWordCallHost } from "../first-word-hold/first-word-call";
import type { FirstWordGate } from "../first-word-hold/first-word-gate";
import type { FirstWordHoldLink, FirstWordHooks } from "../telephony/types";
import type { ActiveRecord } from "./active-record";
import type { ProviderCall } from "./provider/provider-port";

// What the adapter lends the hold of its accepted call.
export interface FirstWordAnswerHost {
  readonly clock: Clock;
  readonly audio: CallAudioDevices;
  isCurrent(call: ProviderCall, record: ActiveRecord): boolean;
  publish(): void;
  bindAudio(call: ProviderCall, record: ActiveRecord): void;
  // Whether the record's diagnostics are being recorded.
  diagnosing(record: ActiveRecord): boolean;
  mark(name: string, detail?: unknown): void;
}

export class WebRtcFirstWordHold implements FirstWordHoldLink {
  readonly available = true as const;
  private hooks: FirstWordHooks | null = null;
  // The accepted call's hold, while it lives.
  private hold: FirstWordCall | null = null;

  // Without `sound` (no audio worklets here) calls are answered with the raw microphone.
  constructor(private readonly host: FirstWordAnswerHost, private readonly sound: FirstWordAudio | undefined) {}

  setFirstWordHooks(hooks: FirstWordHooks | null): void {
    this.hooks = hooks;
  }

  enabled(): boolean {
    return this.sound !== undefined && this.hooks?.enabled() === true;
  }

  get current(): FirstWordCall | null {
    return this.hold;
  }

  arm(call: ProviderCall, record: ActiveRecord, gate: FirstWordGate, microphone: MediaStream): FirstWordCall {
    const host = this.host;
    const isCurrent = () => host.isCurrent(call, record);
    const callHost: FirstWordCallHost = {
      clock: host.clock,
      isCurrent,
      status: () => (isCurrent() ? record.status : null),
      muted: () => record.muted,
      hasConnected: () => record.connectedAt !== undefined,
      peerConnection: () => call.peerConnection,
      update: (fields) => {
        if (!isCurrent()) return;
        if (fields.firstWordHold) record.firstWordHold = fields.firstWordHold;
        if (fields.audioPath === null) delete record.audioPath;
        else if (fields.audioPath) record.audioPath = fields.audioPath;
        if (record.status === "connected" || record.status === "held") host.publish();
      },
      onReleased: () => this.hooks?.onReleased(),
      liveMicrophone: () => host.audio.liveMicrophone(),
      adoptLocalStream: (stream) => {
        call.options.localStream = stream;
      },
      unroute: () => {
        if (isCurrent()) host.bindAudio(call, record);
      },
      mark: (name, detail) => host.mark(name, detail),
    };
    const hold = new FirstWordCall(gate, callHost);
    this.hold = hold;
    if (host.diagnosing(record)) gate.enableDiagnostics((name, detail) => host.mark(name, detail));
    hold.setInput(microphone);
    if (record.muted) hold.setMuted(true);
    hold.arm();
    return hold;
  }

  connected(): void {
    this.hold?.connected();
  }

  setMuted(muted: boolean): void {
    this.hold?.setMuted(muted);
  }

  dispose(): void {
    this.hold?.dispose();
    this.hold = null;
    this.sound?.idle();
  }
}
