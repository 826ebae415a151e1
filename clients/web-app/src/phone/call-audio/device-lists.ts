import { z } from "zod/mini";

export interface AudioDevice {
  deviceId: string;
  label: string;
}

export interface DeviceLists {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  // True when any input has a label (the browser hides labels until capture is allowed).
  labelled: boolean;
  defaultInputLabel: string | null;
  defaultOutputLabel: string | null;
}

export const EMPTY_DEVICE_LISTS: DeviceLists = {
  inputs: [],
  outputs: [],
  labelled: false,
  defaultInputLabel: null,
  defaultOutputLabel: null,
};

const SYSTEM_ENTRIES = new Set(["default", "communications"]);

// The system's "default" and "communications" entries follow whatever device is the default, so
// they never vanish by themselves.
export function isSystemEntry(deviceId: string): boolean {
  return SYSTEM_ENTRIES.has(deviceId);
}

function defaultLabel(infos: MediaDeviceInfo[], kind: MediaDeviceKind): string | null {
  const entry = infos.find((info) => info.kind === kind && info.deviceId === "default");
  const label = entry?.label.replace(/^Default\s*-\s*/, "").trim();
  return label ? label : null;
}

export function deviceLists(infos: MediaDeviceInfo[]): DeviceLists {
  const pick = (kind: MediaDeviceKind, fallback: string): AudioDevice[] =>
    infos
      .filter((info) => info.kind === kind && info.deviceId !== "" && !SYSTEM_ENTRIES.has(info.deviceId))
      .map((info, index) => ({ deviceId: info.deviceId, label: info.label || `${fallback} ${index + 1}` }));
  const inputs = pick("audioinput", "Microphone");
  return {
    inputs,
    outputs: pick("audiooutput", "Speaker"),
    labelled: infos.some((info) => info.kind === "audioinput" && info.label !== ""),
    defaultInputLabel: defaultLabel(infos, "audioinput"),
    defaultOutputLabel: defaultLabel(infos, "audiooutput"),
  };
}

// A saved choice matches a listed device by id, else by label (ids change when permissions reset).
export function matchDevice(choice: AudioDevice | null, devices: AudioDevice[]): AudioDevice | null {
  if (!choice) return null;
  return (
    devices.find((device) => device.deviceId === choice.deviceId) ??
    devices.find((device) => device.label === choice.label) ??
    null
  );
}

export function systemDefaultText(label: string | null): string {
  return label ? `System default (${label})` : "System default";
}

const deviceChoiceSchema = z.nullable(z.object({ deviceId: z.string(), label: z.string() }));
export const audioPreferencesSchema = z.object({ input: deviceChoiceSchema, output: deviceChoiceSchema });
export type AudioPreferences = z.infer<typeof audioPreferencesSchema>;

export const AUDIO_PREFERENCES_KEY = "velmara.call-audio-devices.v1";
const NO_PREFERENCES: AudioPreferences = { input: null, output: null };

export function readAudioPreferences(storage: Pick<Storage, "getItem"> | null): AudioPreferences {
  try {
    const raw = storage?.getItem(AUDIO_PREFERENCES_KEY);
    if (!raw) return NO_PREFERENCES;
    const parsed = audioPreferencesSchema.safeParse(JSON.parse(raw));
    return parsed.success ? parsed.data : NO_PREFERENCES;
  } catch {
    return NO_PREFERENCES;
  }
}

export function writeAudioPreferences(storage: Pick<Storage, "setItem"> | null, preferences: AudioPreferences): void {
  try {
    storage?.setItem(AUDIO_PREFERENCES_KEY, JSON.stringify(preferences));
  } catch {
    // Storage full or refused: the choice holds for this session only.
  }
}
