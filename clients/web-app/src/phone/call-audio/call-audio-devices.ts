// The call's microphone and speaker in the webview: opens the chosen microphone for each call,
// keeps the user's choices, follows headsets plugged in and out during a call, and routes the far
// end's audio to the chosen speaker.

import {
  type AudioDevice,
  type AudioPreferences,
  type DeviceLists,
  EMPTY_DEVICE_LISTS,
  deviceLists,
  isSystemEntry,
  matchDevice,
  readAudioPreferences,
  writeAudioPreferences,
} from "./device-lists";
import { type DesktopOs, MicrophoneError, microphoneProblemOf } from "./microphone-error";
import { isolated } from "@/shared/text/outside-text";

export interface CallAudioCapabilities {
  devices: boolean;
  outputSelection: boolean;
}

export interface CallAudioState {
  capabilities: CallAudioCapabilities;
  devices: DeviceLists;
  // The device list has been read at least once.
  listed: boolean;
  preferences: AudioPreferences;
  activeInput: AudioDevice | null;
  notice: string | null;
}

// What a call lends the controller so it can swap the microphone under it.
export interface CallAudioBinding {
  senders(): RTCRtpSender[];
  adoptLocalStream(stream: MediaStream): void;
  muted(): boolean;
  routeInput?(stream: MediaStream): void;
}

type SinkElement = HTMLMediaElement & { setSinkId?: (id: string) => Promise<void> };

export interface CallAudioDevicesDeps {
  mediaDevices: MediaDevices | undefined;
  storage: Storage | null;
  os: DesktopOs;
  outputSelection?: boolean;
}

const CAPTURE: MediaTrackConstraints = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
export const NO_OTHER_MICROPHONE = "Your microphone disconnected and no other microphone is available.";

function stopStream(stream: MediaStream | null): void {
  stream?.getTracks().forEach((track) => track.stop());
}

export class CallAudioDevices {
  private state: CallAudioState;
  private readonly listeners = new Set<(state: CallAudioState) => void>();
  private stream: MediaStream | null = null;
  private call: CallAudioBinding | null = null;
  private sink: SinkElement | null = null;
  private appliedOutput: string | null = null;
  private queue: Promise<void> = Promise.resolve();
  private readonly onTrackEnded = () => this.deviceChanged();

  constructor(private readonly deps: CallAudioDevicesDeps) {
    const md = deps.mediaDevices;
    this.state = {
      capabilities: {
        devices: typeof md?.enumerateDevices === "function" && typeof md?.getUserMedia === "function",
        outputSelection:
          deps.outputSelection ??
          (typeof HTMLMediaElement !== "undefined" && "setSinkId" in HTMLMediaElement.prototype),
      },
      devices: EMPTY_DEVICE_LISTS,
      listed: false,
      preferences: readAudioPreferences(deps.storage),
      activeInput: null,
      notice: null,
    };
    md?.addEventListener?.("devicechange", () => this.deviceChanged());
  }

  getState(): CallAudioState {
    return this.state;
  }

  subscribe(listener: (state: CallAudioState) => void): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => {
      this.listeners.delete(listener);
    };
  }

  async refreshDevices(): Promise<void> {
    const md = this.deps.mediaDevices;
    if (typeof md?.enumerateDevices !== "function") return;
    try {
      this.update({ devices: deviceLists(await md.enumerateDevices()), listed: true });
    } catch {
      // A list that cannot be read keeps the last one.
    }
  }

  // Device names show once the page may capture: outside a call, open the default microphone for
  // a moment to be allowed, then list again.
  async revealLabels(): Promise<void> {
    const md = this.deps.mediaDevices;
    if (!this.stream && typeof md?.getUserMedia === "function") {
      try {
        stopStream(await this.open(null));
      } catch (error) {
        throw new MicrophoneError(microphoneProblemOf(error), this.deps.os, error);
      }
    }
    await this.refreshDevices();
  }

  attachSink(element: HTMLMediaElement): void {
    this.sink = element as SinkElement;
    this.appliedOutput = null;
    this.applyOutput();
  }

  // Opens the microphone for a call: the preferred one, else (or when it fails) the default.
  async acquireMicrophone(stillCurrent?: () => boolean): Promise<MediaStream> {
    const md = this.deps.mediaDevices;
    if (typeof md?.getUserMedia !== "function") throw new MicrophoneError("unavailable", this.deps.os);
    await this.refreshDevices();
    const preferred = matchDevice(this.state.preferences.input, this.state.devices.inputs);
    let stream: MediaStream;
    try {
      stream = await this.open(preferred);
    } catch (error) {
      if (!preferred) throw new MicrophoneError(microphoneProblemOf(error), this.deps.os, error);
      try {
        stream = await this.open(null);
      } catch (fallbackError) {
        throw new MicrophoneError(microphoneProblemOf(fallbackError), this.deps.os, fallbackError);
      }
    }
    const cancelled = () => {
      stopStream(stream);
      return new DOMException("Microphone request cancelled", "AbortError");
    };
    if (stillCurrent && !stillCurrent()) throw cancelled();
    this.adopt(stream);
    await this.refreshDevices();
    if (stillCurrent && !stillCurrent()) {
      this.releaseStream();
      throw cancelled();
    }
    this.update({ activeInput: this.deviceOf(stream) });
    return stream;
  }

  // The preferred microphone (else the default) for a use of its own outside calls, such as an
  // assistant listening: the caller owns the stream and stops its tracks; the call's microphone is
  // left alone.
  async openMicrophone(): Promise<MediaStream> {
    const md = this.deps.mediaDevices;
    if (typeof md?.getUserMedia !== "function") throw new MicrophoneError("unavailable", this.deps.os);
    await this.refreshDevices();
    const preferred = matchDevice(this.state.preferences.input, this.state.devices.inputs);
    try {
      return await this.open(preferred);
    } catch (error) {
      if (!preferred) throw new MicrophoneError(microphoneProblemOf(error), this.deps.os, error);
      try {
        return await this.open(null);
      } catch (fallbackError) {
        throw new MicrophoneError(microphoneProblemOf(fallbackError), this.deps.os, fallbackError);
      }
    }
  }

  // The open microphone when it still runs, else a newly opened one.
  async liveMicrophone(): Promise<MediaStream> {
    await this.settled();
    const track = this.stream?.getAudioTracks()[0];
    if (this.stream && track && track.readyState !== "ended") return this.stream;
    return this.acquireMicrophone();
  }

  microphoneStream(): MediaStream | null {
    return this.stream;
  }

  bindCall(binding: CallAudioBinding): void {
    this.call = binding;
  }

  endCall(): void {
    this.call = null;
    this.releaseStream();
    this.update({ activeInput: null, notice: null });
  }

  setInput(device: AudioDevice | null): void {
    this.savePreferences({ ...this.state.preferences, input: device });
    if (this.call) this.enqueue(() => this.switchInput(device, null));
  }

  setOutput(device: AudioDevice | null): void {
    this.savePreferences({ ...this.state.preferences, output: device });
    this.applyOutput();
  }

  dismissNotice(): void {
    this.update({ notice: null });
  }

  settled(): Promise<void> {
    return this.queue;
  }

  // The browser's device-change event, or an open track that ended.
  deviceChanged(): void {
    this.enqueue(() => this.handleDeviceChange());
  }

  private async handleDeviceChange(): Promise<void> {
    const active = this.state.activeInput;
    const knownBefore = new Set(this.state.devices.inputs.map((device) => device.deviceId));
    await this.refreshDevices();
    this.applyOutput();
    if (!this.call) return;
    const inputs = this.state.devices.inputs;
    const preferred = matchDevice(this.state.preferences.input, inputs);
    if (preferred && !knownBefore.has(preferred.deviceId) && preferred.deviceId !== active?.deviceId) {
      await this.switchInput(preferred, `Switched to ${isolated(preferred.label)}.`);
      return;
    }
    const track = this.stream?.getAudioTracks()[0];
    const trackEnded = !track || track.readyState === "ended";
    const vanished =
      active !== null && !isSystemEntry(active.deviceId) && !inputs.some((device) => device.deviceId === active.deviceId);
    if (trackEnded || vanished) {
      const lead = active?.label ? `${isolated(active.label)} disconnected. ` : "";
      await this.switchInput(null, `${lead}Switched to the default microphone.`);
    }
  }

  // Puts another microphone under the running call; null is the system default.
  private async switchInput(target: AudioDevice | null, notice: string | null): Promise<void> {
    const call = this.call;
    if (!call) return;
    let stream: MediaStream;
    try {
      stream = await this.open(target);
    } catch {
      if (!target) {
        this.update({ notice: NO_OTHER_MICROPHONE });
        return;
      }
      try {
        stream = await this.open(null);
      } catch {
        this.update({ notice: NO_OTHER_MICROPHONE });
        return;
      }
    }
    if (this.call !== call) {
      stopStream(stream);
      return;
    }
    if (call.routeInput) {
      call.routeInput(stream);
    } else {
      const track = stream.getAudioTracks()[0];
      if (track) {
        track.enabled = !call.muted();
        const sender = call.senders().find((candidate) => !candidate.track || candidate.track.kind === "audio");
        try {
          await sender?.replaceTrack(track);
        } catch (error) {
          console.warn("[call-audio] replacing the microphone track failed", error);
        }
      }
      call.adoptLocalStream(stream);
    }
    this.adopt(stream);
    this.update({ activeInput: this.deviceOf(stream), notice });
  }

  private open(device: AudioDevice | null): Promise<MediaStream> {
    const audio: MediaTrackConstraints = device ? { ...CAPTURE, deviceId: { exact: device.deviceId } } : CAPTURE;
    return this.deps.mediaDevices!.getUserMedia({ audio, video: false });
  }

  private adopt(stream: MediaStream): void {
    if (this.stream !== stream) this.releaseStream();
    this.stream = stream;
    stream.getTracks().forEach((track) => track.addEventListener("ended", this.onTrackEnded));
  }

  private releaseStream(): void {
    const stream = this.stream;
    this.stream = null;
    stream?.getTracks().forEach((track) => track.removeEventListener("ended", this.onTrackEnded));
    stopStream(stream);
  }

  private deviceOf(stream: MediaStream): AudioDevice | null {
    const track = stream.getAudioTracks()[0];
    if (!track) return null;
    const id = track.getSettings?.().deviceId;
    const inputs = this.state.devices.inputs;
    return (
      inputs.find((device) => device.deviceId === id) ??
      inputs.find((device) => device.label === track.label) ??
      (track.label ? { deviceId: id ?? "", label: track.label } : null)
    );
  }

  private applyOutput(): void {
    const sink = this.sink;
    if (!sink || typeof sink.setSinkId !== "function" || !this.state.capabilities.outputSelection) return;
    const target = matchDevice(this.state.preferences.output, this.state.devices.outputs)?.deviceId ?? "";
    if (target === this.appliedOutput) return;
    this.appliedOutput = target;
    sink.setSinkId(target).catch(() => {
      // The element keeps its previous output.
    });
  }

  /** Takes the chosen devices from storage again (they were restored there after the start). */
  readPreferencesAgain(): void {
    this.update({ preferences: readAudioPreferences(this.deps.storage) });
  }

  private savePreferences(preferences: AudioPreferences): void {
    writeAudioPreferences(this.deps.storage, preferences);
    this.update({ preferences });
  }

  private enqueue(task: () => Promise<void>): void {
    this.queue = this.queue.then(task).catch((error: unknown) => {
      console.warn("[call-audio] device change failed", error);
    });
  }

  private update(patch: Partial<CallAudioState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }
}
