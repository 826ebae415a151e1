// The diagnostics of the WebRTC phone's current call while they are switched on: one recording
// session per call, with each call state marked once.

import type { CallAudioDevices } from "../call-audio/call-audio-devices";
import type { CallDiagnosticsStarter, DiagnosticsSession } from "../call-diagnostics/diagnostics-starter";
import type { FirstWordAudio } from "../first-word-hold/first-word-audio";
import type { FirstWordGate } from "../first-word-hold/first-word-gate";
import type { ActiveRecord } from "./active-record";
import type { ProviderCall } from "./provider/provider-port";

// What the adapter lends the diagnostics of its call.
export interface DiagnosticsHost {
  readonly audio: CallAudioDevices;
  readonly firstWord: FirstWordAudio | undefined;
  isActive(record: ActiveRecord): boolean;
  // The gate of the current call's first-word hold, while it has one.
  firstWordGate(): FirstWordGate | null;
}

interface DiagnosticsRun {
  record: ActiveRecord;
  session: DiagnosticsSession;
  marked: Set<string>;
}

export class WebRtcDiagnostics {
  private run: DiagnosticsRun | null = null;

  // Without a starter nothing is recorded.
  constructor(private readonly host: DiagnosticsHost, private readonly starter: CallDiagnosticsStarter | undefined) {}

  covers(record: ActiveRecord): boolean {
    return this.run?.record === record;
  }

  start(call: ProviderCall, record: ActiveRecord): void {
    const starter = this.starter;
    if (this.run?.record === record || !starter?.enabled()) return;
    this.finish("replaced");
    const { audio, firstWord } = this.host;
    const gate = () => (this.host.isActive(record) ? this.host.firstWordGate() : null);
    const session = starter.start({
      peerConnection: () => call.peerConnection,
      identity: () => ({
        callId: record.callId,
        startedAt: record.startedAt,
        sessionCallOrdinal: record.ordinal,
        ...(record.providerCallId ? { providerCallId: record.providerCallId } : {}),
        ...(record.telnyxCallControlId ? { telnyxCallControlId: record.telnyxCallControlId } : {}),
        ...(record.routedCallKey ? { routedCallKey: record.routedCallKey } : {}),
      }),
      contextWarm: firstWord?.warm ?? false,
      devices: () => audio.getState(),
      subscribeDevices: (listener) => audio.subscribe(() => listener()),
      media: () => ({
        rawMicrophone: this.host.isActive(record) ? audio.microphoneStream() : null,
        firstWordStream: gate()?.stream ?? null,
        chosenStream: call.options.localStream ?? null,
        firstWord: gate()?.diagnostics() ?? null,
        context: firstWord?.diagnosticsState() ?? { exists: false, state: null, currentTime: null },
      }),
      recording: () => starter.enabled(),
    });
    if (!session) return;
    this.run = { record, session, marked: new Set() };
    gate()?.enableDiagnostics((name, detail) => this.mark(name, detail));
  }

  mark(name: string, detail?: unknown): void {
    this.run?.session.mark(name, detail);
  }

  // Marks the first change of the call into a state.
  markState(record: ActiveRecord, state: string): void {
    const run = this.run;
    if (run?.record !== record || run.marked.has(state)) return;
    run.marked.add(state);
    run.session.mark(state);
  }

  markDeviceSwitch(stream: MediaStream): void {
    this.mark("device-switch", { input: stream.getAudioTracks()[0]?.label ?? "" });
  }

  finish(reason: string): void {
    const run = this.run;
    this.run = null;
    void run?.session.finish(reason);
  }
}
