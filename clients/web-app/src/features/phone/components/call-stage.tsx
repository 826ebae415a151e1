import { Grid3x3, Mic, MicOff, Pause, Phone, PhoneOff, Play, X } from "lucide-react";
import { type ComponentType, useState } from "react";
import { audioWarning } from "@/phone/call-audio/audio-unavailable";
import { useContactMatch } from "@/shared/contacts/use-contact-match";
import { callerName } from "@/shared/contacts/caller-name";
import { useCallAudioState, useCallState, useTelephony } from "@/phone/telephony/telephony-context";
import type { ActiveCall } from "@/phone/telephony/types";
import { isActiveCall } from "@/phone/telephony/types";
import { Button, IconButton } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { useNow } from "@/shared/time/use-now";
import { NO_REMOTE_AUDIO_TEXT, callStageLabel, formatElapsed, keyNotSentText } from "../model/call-stage";
import { soundsKeypadTone } from "../model/keypad";
import { IncomingCallSheet } from "./incoming-call-sheet";
import { Keypad } from "./keypad";
import "./phone.css";

// What other areas add to the call (the application passes them in).
export interface CallStageExtensions {
  // Beside the call's own controls.
  controls?: ComponentType<{ call: ActiveCall }>;
  // Under the controls: panels such as a transfer or a queue call's offer.
  panel?: ComponentType<{ call: ActiveCall }>;
  // On the incoming-call sheet, under the caller.
  sheetDetails?: ComponentType<{ call: ActiveCall }>;
}

// The call, in view above every screen while it lasts; an inbound call that rings gets the sheet.
export function CallStage(extensions: CallStageExtensions) {
  const { call } = useCallState();
  if (!isActiveCall(call)) return null;
  if (call.status === "ringing" && call.direction === "inbound") return <IncomingCallSheet call={call} details={extensions.sheetDetails} />;
  return <ActiveCallStage call={call} extensions={extensions} />;
}

function ActiveCallStage({ call, extensions }: { call: ActiveCall; extensions: CallStageExtensions }) {
  const { controls: Controls, panel: Panel } = extensions;
  const { controller, sounds, audio } = useTelephony();
  const { actionError, digitsSent } = useCallState();
  const audioState = useCallAudioState();
  const [keypadOpen, setKeypadOpen] = useState(false);
  const live = call.status === "connected" || call.status === "held";
  // A supervisor's listen-only leg: nothing to say, hold or dial on it.
  const listening = call.monitorId !== undefined;
  const now = useNow(1000, call.connectedAt !== undefined);
  const { contact } = useContactMatch(call.remote);
  const { name, number } = callerName(call.remote, call.displayName, contact);
  const noAudio = audioWarning(call);

  function sendKey(key: string) {
    sounds.playKeypad(key);
    void controller.sendDtmf(key);
  }

  return (
    <section className={`call-stage call-stage--${call.status}${keypadOpen && live ? " call-stage--keypad" : ""}`} aria-label="Current call">
      <div className="call-stage__party">
        <span className="call-stage__avatar" aria-hidden="true">
          <Phone />
        </span>
        <div>
          <p className="call-stage__name">{name || number}</p>
          <p className="call-stage__detail">
            {name ? <span className="tabular">{number} · </span> : null}
            <span role="status">{callStageLabel(call)}</span>
            {call.connectedAt ? (
              <span className="call-stage__timer tabular" aria-label="Call time">
                {" "}
                · {formatElapsed(now - Date.parse(call.connectedAt))}
              </span>
            ) : null}
          </p>
        </div>
      </div>
      <div className="call-stage__controls">
        {listening ? null : (
          <>
            <Button
              aria-pressed={call.muted}
              icon={call.muted ? <MicOff /> : <Mic />}
              disabled={!live}
              onClick={() => void controller.setMuted(!call.muted)}
            >
              {call.muted ? "Unmute" : "Mute"}
            </Button>
            <Button
              aria-pressed={call.status === "held"}
              icon={call.status === "held" ? <Play /> : <Pause />}
              disabled={!live}
              onClick={() => void controller.setHeld(call.status !== "held")}
            >
              {call.status === "held" ? "Resume" : "Hold"}
            </Button>
            <Button aria-expanded={keypadOpen} aria-controls="call-keypad" icon={<Grid3x3 />} disabled={!live} onClick={() => setKeypadOpen((open) => !open)}>
              Keypad
            </Button>
          </>
        )}
        {Controls ? <Controls call={call} /> : null}
        <Button variant="danger" className="call-stage__hangup" icon={<PhoneOff />} onClick={() => void controller.hangup()}>
          {listening ? "Stop listening" : "Hang up"}
        </Button>
      </div>
      {keypadOpen && live ? (
        <div
          id="call-keypad"
          className="call-stage__keypad"
          onKeyDown={(event) => {
            // Typed keys send tones too while the focus is on the keypad.
            if (!soundsKeypadTone(event)) return;
            event.preventDefault();
            sendKey(event.key);
          }}
        >
          <p className="call-stage__sent tabular" aria-live="polite">
            <span className="visually-hidden">Tones sent: </span>
            {digitsSent || (
              <span className="call-stage__sent-empty" aria-hidden="true">
                Tones you send show here
              </span>
            )}
          </p>
          <Keypad label="Call keypad" onKey={sendKey} />
        </div>
      ) : null}
      {Panel ? (
        <div className="call-stage__panel">
          <Panel call={call} />
        </div>
      ) : null}
      {actionError ? (
        <div className="call-stage__message">
          <Notice tone="error">{actionError}</Notice>
        </div>
      ) : null}
      {noAudio ? (
        <div className="call-stage__message">
          <Notice tone="error">{noAudio}</Notice>
        </div>
      ) : null}
      {call.remoteAudioLost ? (
        <div className="call-stage__message">
          <Notice tone="error">{NO_REMOTE_AUDIO_TEXT}</Notice>
        </div>
      ) : null}
      {call.keyNotSent ? (
        <div className="call-stage__message">
          <Notice tone="error">{keyNotSentText(call.keyNotSent)}</Notice>
        </div>
      ) : null}
      {audioState?.notice ? (
        <div className="call-stage__message call-stage__notice">
          <Notice>{audioState.notice}</Notice>
          <IconButton label="Dismiss" icon={<X />} size="sm" onClick={() => audio?.dismissNotice()} />
        </div>
      ) : null}
    </section>
  );
}
