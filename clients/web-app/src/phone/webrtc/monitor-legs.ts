// The WebRTC phone's side of listen-only monitoring: the supervisor's click primes the speaker, the
// monitor's leg is recognised by its headers (also when it came and went while the request was still
// pending), and it is answered muted.

import type { Clock } from "@/shared/time/clock";
import type { CallAudioDevices } from "../call-audio/call-audio-devices";
import { type CustomHeader, type MonitorArming, isMonitorLeg, silenceWav } from "../telephony/leg-arming";
import type { CallEndCause, MonitorLegs } from "../telephony/types";
import type { ActiveRecord } from "./active-record";
import type { ProviderCall } from "./provider/provider-port";

export const LISTEN_NEEDS_MICROPHONE_TEXT = "Listening needs microphone control.";
export const FINISH_CALL_BEFORE_LISTENING_TEXT = "Finish your current call before listening.";

// What the adapter lends its monitor legs.
export interface MonitorLegsHost {
  readonly clock: Clock;
  readonly audio: CallAudioDevices;
  // Whether a call is in progress.
  busy(): boolean;
  // The current SDK call and its record, while there is one.
  current(): { call: ProviderCall; record: ActiveRecord } | null;
  isCurrent(call: ProviderCall, record: ActiveRecord): boolean;
  isActive(record: ActiveRecord): boolean;
  remoteSink(): HTMLAudioElement;
  publish(): void;
  bindAudio(call: ProviderCall, record: ActiveRecord): void;
  // Ends the record as failed and hangs its SDK call up.
  fail(call: ProviderCall, record: ActiveRecord, cause: CallEndCause): void;
}

export class WebRtcMonitorLegs implements MonitorLegs {
  readonly available = true as const;
  private arming: (MonitorArming & { consumedBy?: string }) | null = null;
  private requestPending = false;
  private endedDuringRequest: Array<{ sdkCallId: string; headers: CustomHeader[] }> = [];
  // SDK calls whose monitor answer is under way.
  private readonly answering = new Set<string>();

  constructor(private readonly host: MonitorLegsHost) {}

  // Plays a moment of silence on the remote-audio element and stops it again, from the
  // supervisor's click, so that the monitor leg that arrives later may play without one.
  async primeMonitorAudio(): Promise<void> {
    if (this.host.busy()) throw new Error(FINISH_CALL_BEFORE_LISTENING_TEXT);
    const sink = this.host.remoteSink();
    const clock = this.host.clock;
    const url = URL.createObjectURL(new Blob([silenceWav()], { type: "audio/wav" }));
    try {
      sink.srcObject = null;
      sink.src = url;
      await sink.play();
      await new Promise<void>((resolve) => {
        const timer = clock.setTimeout(resolve, 100);
        sink.addEventListener("ended", () => {
          clock.clearTimeout(timer);
          resolve();
        }, { once: true });
      });
    } finally {
      sink.pause();
      sink.removeAttribute("src");
      sink.load();
      URL.revokeObjectURL(url);
    }
  }

  setMonitorRequestPending(pending: boolean): void {
    this.requestPending = pending;
    if (!pending) this.endedDuringRequest = [];
  }

  // Arms the adapter for the monitor's leg. Answers the id of an inbound call that already came
  // and went as this leg while the request was pending; a leg that is still ringing becomes the
  // monitor leg at once.
  armMonitor(arming: MonitorArming): string | null {
    this.arming = { ...arming };
    const now = this.host.clock.now();
    const early = this.endedDuringRequest.find((ended) => isMonitorLeg(arming, ended.headers, now));
    if (early) {
      this.arming.consumedBy = early.sdkCallId;
      return early.sdkCallId;
    }
    const current = this.host.current();
    if (!current) return null;
    const { call, record } = current;
    if (record.direction === "inbound" && !record.connectedAt && !record.monitorId && this.monitorLegOf(call)) {
      record.monitorId = arming.monitorId;
      record.muted = true;
      record.status = "dialing";
      this.host.publish();
      if (call.state === "ringing") void this.answerMonitorLeg(call, record);
    }
    return null;
  }

  disarmMonitor(): void {
    this.arming = null;
  }

  // The monitor this call is the leg of, or null. The first matching call takes the arming.
  monitorLegOf(call: ProviderCall): string | null {
    const arming = this.arming;
    if (!arming) return null;
    if (arming.consumedBy !== undefined) return arming.consumedBy === call.id ? arming.monitorId : null;
    if (!isMonitorLeg(arming, call.options.customHeaders, this.host.clock.now())) return null;
    arming.consumedBy = call.id;
    return arming.monitorId;
  }

  // A monitor leg is answered muted: the microphone is opened only because the provider needs a
  // local stream, and every track of it is disabled before the answer. Nothing of it is ever sent.
  async answerMonitorLeg(call: ProviderCall, record: ActiveRecord): Promise<void> {
    if (this.answering.has(call.id)) return;
    this.answering.add(call.id);
    const audio = this.host.audio;
    const current = () => this.host.isCurrent(call, record);
    try {
      if (typeof audio?.acquireMicrophone !== "function") throw new Error(LISTEN_NEEDS_MICROPHONE_TEXT);
      call.muteAudio();
      const stream = await audio.acquireMicrophone(current);
      if (!current()) {
        stream.getTracks().forEach((track) => track.stop());
        return;
      }
      stream.getTracks().forEach((track) => (track.enabled = false));
      call.options.localStream = stream;
      this.host.bindAudio(call, record);
      call.muteAudio();
      await call.answer({ localStream: stream });
      call.muteAudio();
    } catch (error) {
      console.warn("[telephony] could not answer the listening call", error);
      if (!this.host.isActive(record)) return;
      this.host.fail(call, record, { code: "monitor_answer_failed", source: "client" });
    } finally {
      this.answering.delete(call.id);
    }
  }

  // A call ended: an inbound call that ended while a monitor request was pending may have been the
  // monitor's leg, and a monitor leg's end ends the monitoring.
  noteEnded(record: ActiveRecord): void {
    if (this.requestPending && record.direction === "inbound" && !record.monitorId && record.sdkCallId) {
      this.endedDuringRequest.push({ sdkCallId: record.sdkCallId, headers: record.sdkHeaders ?? [] });
    }
    if (record.monitorId) this.disarmMonitor();
  }
}
