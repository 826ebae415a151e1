import { describe, expect, it, vi } from "vitest";
import { CallAudioDevices, NO_OTHER_MICROPHONE } from "./call-audio-devices";
import { AUDIO_PREFERENCES_KEY, deviceLists, readAudioPreferences, systemDefaultText } from "./device-lists";
import { MicrophoneError, microphoneProblemOf, microphoneProblemText } from "./microphone-error";
import { isolated } from "@/shared/text/outside-text";

// Devices that can be plugged in and out; streams whose tracks can end like an unplugged headset.
class FakeDevices extends EventTarget {
  inputs: Array<{ id: string; label: string }> = [
    { id: "mic-default", label: "Built-in Microphone" },
    { id: "mic-headset", label: "Headset Mic" },
  ];
  outputs = [{ id: "spk-1", label: "Speakers" }, { id: "spk-headset", label: "Headset" }];
  failing = new Set<string>();
  // The id a capture of the default device reports (chromium: "default").
  defaultId: string | null = null;
  opened: string[] = [];
  tracks: FakeTrack[] = [];

  enumerateDevices = async () => [
    { kind: "audioinput", deviceId: "default", label: `Default - ${this.inputs[0]?.label ?? ""}`, groupId: "" },
    ...this.inputs.map((d) => ({ kind: "audioinput", deviceId: d.id, label: d.label, groupId: "" })),
    { kind: "audiooutput", deviceId: "default", label: "Default - Speakers", groupId: "" },
    ...this.outputs.map((d) => ({ kind: "audiooutput", deviceId: d.id, label: d.label, groupId: "" })),
  ] as MediaDeviceInfo[];

  getUserMedia = async (constraints: MediaStreamConstraints) => {
    const audio = constraints.audio as MediaTrackConstraints;
    const exact = (audio.deviceId as { exact?: string } | undefined)?.exact;
    const id = exact ?? this.inputs[0]?.id;
    const device = this.inputs.find((d) => d.id === id);
    if (!exact && this.defaultId && device && !this.failing.has(device.id)) {
      this.opened.push(this.defaultId);
      const track = new FakeTrack(this.defaultId, `Default - ${device.label}`);
      this.tracks.push(track);
      return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
    }
    if (!device || this.failing.has(device.id)) {
      throw Object.assign(new Error("not found"), { name: device ? "NotReadableError" : "NotFoundError" });
    }
    expect(audio).toMatchObject({ echoCancellation: true, noiseSuppression: true, autoGainControl: true });
    this.opened.push(device.id);
    const track = new FakeTrack(device.id, device.label);
    this.tracks.push(track);
    return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
  };

  unplug(id: string): void {
    this.inputs = this.inputs.filter((d) => d.id !== id);
    this.tracks.filter((t) => t.deviceId === id).forEach((t) => t.end());
    this.dispatchEvent(new Event("devicechange"));
  }

  plug(id: string, label: string): void {
    this.inputs.push({ id, label });
    this.dispatchEvent(new Event("devicechange"));
  }
}

class FakeTrack extends EventTarget {
  readyState: MediaStreamTrackState = "live";
  enabled = true;
  readonly kind = "audio";
  constructor(readonly deviceId: string, readonly label: string) {
    super();
  }
  getSettings() {
    return { deviceId: this.deviceId };
  }
  stop() {
    this.readyState = "ended";
  }
  end() {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

function memoryStorage(initial: Record<string, string> = {}): Storage {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
    removeItem: (key) => void data.delete(key),
    clear: () => data.clear(),
    key: () => null,
    get length() {
      return data.size;
    },
  };
}

function setup(preferred: { input?: string; output?: string } = {}) {
  const devices = new FakeDevices();
  const storage = memoryStorage({
    [AUDIO_PREFERENCES_KEY]: JSON.stringify({
      input: preferred.input ? { deviceId: preferred.input, label: "Headset Mic" } : null,
      output: preferred.output ? { deviceId: preferred.output, label: "Headset" } : null,
    }),
  });
  const controller = new CallAudioDevices({
    mediaDevices: devices as unknown as MediaDevices,
    storage,
    os: "linux",
    outputSelection: true,
  });
  const sender = { track: null as FakeTrack | null, replaceTrack: vi.fn(async (track: FakeTrack) => (sender.track = track)) };
  let adopted: MediaStream | null = null;
  const bindCall = (muted = false) =>
    controller.bindCall({
      senders: () => [sender as unknown as RTCRtpSender],
      adoptLocalStream: (stream) => (adopted = stream),
      muted: () => muted,
    });
  return { devices, storage, controller, sender, bindCall, adopted: () => adopted };
}

describe("device lists", () => {
  it("leaves out the system entries, names unlabelled devices by position and keeps the default's label", () => {
    const lists = deviceLists([
      { kind: "audioinput", deviceId: "default", label: "Default - USB Headset", groupId: "" },
      { kind: "audioinput", deviceId: "communications", label: "Communications - USB Headset", groupId: "" },
      { kind: "audioinput", deviceId: "", label: "", groupId: "" },
      { kind: "audioinput", deviceId: "a", label: "", groupId: "" },
      { kind: "audioinput", deviceId: "b", label: "", groupId: "" },
      { kind: "audiooutput", deviceId: "c", label: "", groupId: "" },
    ] as MediaDeviceInfo[]);
    expect(lists).toEqual({
      inputs: [{ deviceId: "a", label: "Microphone 1" }, { deviceId: "b", label: "Microphone 2" }],
      outputs: [{ deviceId: "c", label: "Speaker 1" }],
      labelled: true,
      defaultInputLabel: "USB Headset",
      defaultOutputLabel: null,
    });
    expect(systemDefaultText(lists.defaultInputLabel)).toBe("System default (USB Headset)");
  });

  it.each([["not json"], ['{"input": 3}'], ["null"]])("reads unreadable preferences %j as the defaults", (raw) => {
    expect(readAudioPreferences(memoryStorage({ [AUDIO_PREFERENCES_KEY]: raw }))).toEqual({ input: null, output: null });
  });
});

describe("microphone problems", () => {
  it.each([
    ["NotAllowedError", "denied"],
    ["SecurityError", "denied"],
    ["PermissionDeniedError", "denied"],
    ["NotFoundError", "missing"],
    ["DevicesNotFoundError", "missing"],
    ["OverconstrainedError", "missing"],
    ["NotReadableError", "busy"],
    ["TrackStartError", "busy"],
    ["AbortError", "busy"],
    ["TypeError", "unavailable"],
  ])("%s is %s", (name, problem) => {
    expect(microphoneProblemOf({ name })).toBe(problem);
  });

  it.each([
    ["windows", "(in the browser’s site settings, and in Windows Settings › Privacy & security › Microphone)"],
    ["mac", "(in the browser’s site settings, or in System Settings › Privacy & Security › Microphone)"],
    ["linux", "in the browser’s site settings"],
  ] as const)("tells %s users where to allow the microphone", (os, place) => {
    expect(microphoneProblemText("denied", os)).toBe(
      `Velmara can’t use your microphone. Allow microphone access for Velmara ${place}, then try again.`,
    );
  });
});

describe("call audio devices", () => {
  it("opens the preferred microphone, matched by label when its id changed", async () => {
    const { controller, devices } = setup({ input: "old-id" });
    await controller.acquireMicrophone();
    expect(devices.opened).toEqual(["mic-headset"]);
    expect(controller.getState().activeInput).toEqual({ deviceId: "mic-headset", label: "Headset Mic" });
  });

  it("falls back to the default microphone once when the preferred one fails", async () => {
    const { controller, devices } = setup({ input: "mic-headset" });
    devices.failing.add("mic-headset");
    await controller.acquireMicrophone();
    expect(devices.opened).toEqual(["mic-default"]);
  });

  it("raises the problem of the last failure", async () => {
    const { controller, devices } = setup({ input: "mic-headset" });
    devices.failing.add("mic-headset");
    devices.inputs = devices.inputs.filter((d) => d.id !== "mic-default");
    devices.inputs.unshift({ id: "gone", label: "Gone" });
    devices.failing.add("gone");
    const error = await controller.acquireMicrophone().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(MicrophoneError);
    expect((error as MicrophoneError).problem).toBe("busy");
  });

  it("stops the new microphone when the call went away while it opened", async () => {
    const { controller, devices } = setup();
    await expect(controller.acquireMicrophone(() => false)).rejects.toMatchObject({
      name: "AbortError",
      message: "Microphone request cancelled",
    });
    expect(devices.tracks[0]!.readyState).toBe("ended");
  });

  it("without capture support says calls need microphone access", async () => {
    const controller = new CallAudioDevices({ mediaDevices: undefined, storage: null, os: "linux" });
    await expect(controller.acquireMicrophone()).rejects.toMatchObject({ problem: "unavailable" });
  });

  it("follows the headset out and back in during a call, with a notice each time", async () => {
    const { controller, devices, sender, bindCall } = setup({ input: "mic-headset" });
    await controller.acquireMicrophone();
    bindCall(true);
    devices.unplug("mic-headset");
    await controller.settled();
    expect(controller.getState().notice).toBe(`${isolated("Headset Mic")} disconnected. Switched to the default microphone.`);
    expect(sender.track?.deviceId).toBe("mic-default");
    expect(sender.track?.enabled).toBe(false);

    devices.plug("mic-headset", "Headset Mic");
    await controller.settled();
    expect(controller.getState().notice).toBe(`Switched to ${isolated("Headset Mic")}.`);
    expect(sender.track?.deviceId).toBe("mic-headset");
    expect(controller.getState().activeInput?.deviceId).toBe("mic-headset");
    expect(devices.tracks.filter((t) => t.readyState === "live")).toHaveLength(1);
  });

  it("stays on the system default when devices come and go", async () => {
    const { controller, devices, bindCall } = setup({ input: "mic-headset" });
    devices.failing.add("mic-headset");
    devices.defaultId = "default";
    await controller.acquireMicrophone();
    bindCall();
    devices.plug("mic-usb", "USB Mic");
    await controller.settled();
    expect(controller.getState().notice).toBeNull();
    expect(devices.opened).toEqual(["default"]);
  });

  it("says so when no other microphone is left", async () => {
    const { controller, devices, bindCall } = setup();
    await controller.acquireMicrophone();
    bindCall();
    devices.inputs = [];
    devices.unplug("mic-default");
    await controller.settled();
    expect(controller.getState().notice).toBe(NO_OTHER_MICROPHONE);
  });

  it("switches at once, without a notice, when the user picks another microphone during a call", async () => {
    const { controller, sender, bindCall, storage } = setup();
    await controller.acquireMicrophone();
    bindCall();
    controller.setInput({ deviceId: "mic-headset", label: "Headset Mic" });
    await controller.settled();
    expect(sender.track?.deviceId).toBe("mic-headset");
    expect(controller.getState().notice).toBeNull();
    expect(JSON.parse(storage.getItem(AUDIO_PREFERENCES_KEY)!).input.deviceId).toBe("mic-headset");
  });

  it("routes the far end to the chosen speaker, and back to the default", async () => {
    const { controller } = setup({ output: "spk-headset" });
    await controller.refreshDevices();
    const sink = { setSinkId: vi.fn(async () => {}) } as unknown as HTMLMediaElement;
    controller.attachSink(sink);
    controller.setOutput(null);
    controller.setOutput(null);
    expect((sink as unknown as { setSinkId: ReturnType<typeof vi.fn> }).setSinkId.mock.calls).toEqual([["spk-headset"], [""]]);
  });

  it("releases the microphone when the call ends", async () => {
    const { controller, devices, bindCall } = setup();
    await controller.acquireMicrophone();
    bindCall();
    controller.endCall();
    expect(devices.tracks[0]!.readyState).toBe("ended");
    expect(controller.getState()).toMatchObject({ activeInput: null, notice: null });
  });

  it("lends the preferred microphone for other uses without touching the call's", async () => {
    const { controller, devices } = setup({ input: "mic-headset" });
    const call = await controller.acquireMicrophone();
    devices.failing.add("mic-headset");
    const lent = await controller.openMicrophone();
    expect(devices.opened).toEqual(["mic-headset", "mic-default"]);
    expect(controller.microphoneStream()).toBe(call);
    lent.getTracks().forEach((t) => t.stop());
    expect(call.getAudioTracks()[0]!.readyState).toBe("live");
  });
});
