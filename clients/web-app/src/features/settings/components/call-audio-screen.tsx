import { Mic, Volume2 } from "lucide-react";
import { useEffect, useState } from "react";
import type { CallAudioDevices, CallAudioState } from "@/phone/call-audio/call-audio-devices";
import {
  CONNECT_TONE_SETTING_KEY,
  RINGTONE_SETTING_KEY,
  readSoundSetting,
  writeSoundSetting,
} from "@/phone/call-audio/call-sounds";
import { type AudioDevice, matchDevice, systemDefaultText } from "@/phone/call-audio/device-lists";
import { browserStorage } from "@/shared/session/session-store";
import { audioWarning } from "@/phone/call-audio/audio-unavailable";
import { useCallAudioState, useCallState, useTelephony } from "@/phone/telephony/telephony-context";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { SelectField, SwitchField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page } from "@/shared/ui/page";
import { CallDiagnosticsSwitch } from "./call-diagnostics-switch";
import "./call-settings.css";

const DEFAULT_VALUE = "";

export function CallAudioScreen() {
  const { audio } = useTelephony();
  const state = useCallAudioState();
  const { call } = useCallState();
  const warning = audioWarning(call);
  return (
    <Page title="Call audio" description="The microphone and speaker your calls use, and the sounds Velmara makes.">
      <div className="call-settings">
      {audio && state ? (
        <DeviceChoices audio={audio} state={state} />
      ) : (
        <section className="call-settings__section" aria-labelledby="devices-title">
          <h2 id="devices-title" className="call-settings__heading">
            Devices
          </h2>
          <p className="call-settings__text">Calls use this computer's default microphone and speaker.</p>
          {warning ? <Notice tone={call.status === "ended" ? "info" : "error"}>{warning}</Notice> : null}
        </section>
      )}
      <SoundSwitches />
      <CallDiagnosticsSwitch />
      </div>
    </Page>
  );
}

function DeviceChoices({ audio, state }: { audio: CallAudioDevices; state: CallAudioState }) {
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    void audio.refreshDevices();
  }, [audio]);
  if (!state.capabilities.devices) {
    return <Notice>This browser can't choose a microphone or speaker; calls use the system's default devices.</Notice>;
  }
  const { devices, preferences } = state;
  return (
    <section className="call-settings__section" aria-labelledby="devices-title">
      <h2 id="devices-title" className="call-settings__heading">
        Devices
      </h2>
      {state.listed && !devices.labelled ? (
        <div className="call-settings__reveal">
          <p className="call-settings__text">Allow microphone access to see your devices by name.</p>
          <Button
            size="sm"
            onClick={() => {
              setProblem(null);
              audio.revealLabels().catch((error: unknown) => setProblem(error instanceof Error ? error.message : String(error)));
            }}
          >
            Show device names
          </Button>
        </div>
      ) : null}
      {problem ? <Notice tone="error">{problem}</Notice> : null}
      <DeviceSelect
        label="Microphone"
        icon={<Mic />}
        devices={devices.inputs}
        chosen={preferences.input}
        defaultLabel={devices.defaultInputLabel}
        onChoose={(device) => audio.setInput(device)}
      />
      {state.capabilities.outputSelection ? (
        <DeviceSelect
          label="Speaker"
          icon={<Volume2 />}
          devices={devices.outputs}
          chosen={preferences.output}
          defaultLabel={devices.defaultOutputLabel}
          onChoose={(device) => audio.setOutput(device)}
        />
      ) : (
        <p className="call-settings__text">Calls play through the system's default speaker.</p>
      )}
    </section>
  );
}

function DeviceSelect({
  label,
  icon,
  devices,
  chosen,
  defaultLabel,
  onChoose,
}: {
  label: string;
  icon: React.ReactNode;
  devices: AudioDevice[];
  chosen: AudioDevice | null;
  defaultLabel: string | null;
  onChoose: (device: AudioDevice | null) => void;
}) {
  const matched = matchDevice(chosen, devices);
  const missing = chosen !== null && matched === null;
  return (
    <SelectField
      label={label}
      icon={icon}
      hint={missing ? `${isolated(chosen.label)} isn’t connected, so calls use the system default.` : undefined}
      value={matched?.deviceId ?? DEFAULT_VALUE}
      onChange={(event) => {
        const value = event.target.value;
        onChoose(value === DEFAULT_VALUE ? null : (devices.find((device) => device.deviceId === value) ?? null));
      }}
    >
      <option value={DEFAULT_VALUE}>{systemDefaultText(defaultLabel)}</option>
      {devices.map((device) => (
        <option key={device.deviceId} value={device.deviceId}>
          {device.label}
        </option>
      ))}
    </SelectField>
  );
}

function SoundSwitches() {
  const storage = browserStorage();
  return (
    <section className="call-settings__section" aria-labelledby="sounds-title">
      <h2 id="sounds-title" className="call-settings__heading">
        Sounds
      </h2>
      <SoundSwitch
        storageKey={RINGTONE_SETTING_KEY}
        storage={storage}
        label="Ring for incoming calls"
        hint="Plays a ringtone through your speaker while a call rings."
      />
      <SoundSwitch
        storageKey={CONNECT_TONE_SETTING_KEY}
        storage={storage}
        label="Play a tone when the caller can hear you"
        hint="A short tone when an answered call starts carrying your voice."
      />
    </section>
  );
}

function SoundSwitch({ storageKey, storage, label, hint }: { storageKey: string; storage: Storage | null; label: string; hint: string }) {
  const [on, setOn] = useState(() => readSoundSetting(storage, storageKey));
  return (
    <SwitchField
      label={label}
      hint={hint}
      checked={on}
      onChange={(checked) => {
        setOn(checked);
        writeSoundSetting(storage, storageKey, checked);
      }}
    />
  );
}
