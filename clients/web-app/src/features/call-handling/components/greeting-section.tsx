import { Mic, Play, Square, Upload } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import type { HttpClient } from "@/shared/api/http-client";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { type CallHandlingTarget, deleteGreeting, greetingAudio } from "../api/call-handling";
import type { CallHandling } from "@/contracts/api/call-handling.schemas";
import { useGreetingRecorder } from "../hooks/use-greeting-recorder";
import { GREETING_FILE_TYPES, RECORDER_TEXTS } from "../model/greeting-recorder";
import { WAV_MEDIA_TYPE } from "../model/wav";

export function clockText(seconds: number): string {
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// An object URL for the bytes while they are shown; released when they change or go.
function useObjectUrl(bytes: Uint8Array | null, type: string): string | null {
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!bytes) {
      setUrl(null);
      return;
    }
    const made = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type }));
    setUrl(made);
    return () => URL.revokeObjectURL(made);
  }, [bytes, type]);
  return url;
}

export interface GreetingSectionProps {
  http: HttpClient;
  target: CallHandlingTarget;
  // "your", or "this member's" in an administrator's view.
  whose: string;
  greeting: CallHandling["greeting"];
  // Unsaved settings changes: the greeting waits until they are saved or discarded.
  disabled: boolean;
  reloadSettings: () => Promise<void>;
}

export function GreetingSection({ http, target, whose, greeting, disabled, reloadSettings }: GreetingSectionProps) {
  const { recorder, state } = useGreetingRecorder(http, target, reloadSettings, disabled);
  const fileInput = useRef<HTMLInputElement>(null);
  const previewUrl = useObjectUrl(state.draft?.wav ?? null, WAV_MEDIA_TYPE);
  const [current, setCurrent] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  const player = useRef<HTMLAudioElement | null>(null);
  const hintId = useId();
  const busy = state.phase !== "idle";
  const blocked = disabled || busy || state.draft !== null;

  useEffect(
    () => () => {
      player.current?.pause();
      player.current = null;
    },
    [],
  );

  async function playCurrent() {
    setCurrent({ busy: true, error: null });
    try {
      const blob = await greetingAudio(http, target);
      const url = URL.createObjectURL(blob);
      player.current?.pause();
      const audio = new Audio(url);
      player.current = audio;
      audio.addEventListener("ended", () => URL.revokeObjectURL(url), { once: true });
      await audio.play();
      setCurrent({ busy: false, error: null });
    } catch {
      setCurrent({ busy: false, error: RECORDER_TEXTS.playFailed });
    }
  }

  async function useDefault() {
    setCurrent({ busy: true, error: null });
    try {
      await deleteGreeting(http, target);
      await reloadSettings().catch(() => undefined);
      setCurrent({ busy: false, error: null });
    } catch {
      setCurrent({ busy: false, error: RECORDER_TEXTS.removeFailed });
    }
  }

  return (
    <section className="call-handling__section" aria-labelledby="greeting-title">
      <h2 id="greeting-title" className="call-handling__heading">
        Voicemail greeting
      </h2>
      <div className="greeting__current">
        <p className="call-handling__text">
          {greeting.custom
            ? `Callers hear ${whose} custom greeting${greeting.durationSeconds !== null ? ` (${clockText(greeting.durationSeconds)})` : ""}.`
            : "Callers hear the default greeting."}
        </p>
        {greeting.custom ? (
          <div className="call-handling__row">
            <Button size="sm" icon={<Play />} onClick={() => void playCurrent()} disabled={current.busy}>
              Play greeting
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void useDefault()} disabled={current.busy || blocked}>
              Use default greeting
            </Button>
          </div>
        ) : null}
      </div>
      {current.error ? <Notice tone="error">{current.error}</Notice> : null}

      {disabled ? (
        <p id={hintId} className="call-handling__hint">
          {RECORDER_TEXTS.disabledHint}
        </p>
      ) : null}

      {state.phase === "requesting" ? <p className="greeting__status" role="status">Waiting for microphone access…</p> : null}
      {state.phase === "recording" ? (
        <p className="greeting__status greeting__status--live" role="status">
          <span className="greeting__dot" aria-hidden="true" /> Recording… <span className="tabular">{clockText(state.remaining)}</span> left
        </p>
      ) : null}
      {state.phase === "processing" ? <p className="greeting__status" role="status">Preparing audio…</p> : null}
      {state.phase === "saving" ? <p className="greeting__status" role="status">Saving greeting…</p> : null}

      {state.draft ? (
        <div className="greeting__draft">
          <p className="call-handling__text">New greeting, {clockText(state.draft.seconds)}. Listen to it, then save it.</p>
          {previewUrl ? <audio className="greeting__preview" controls src={previewUrl} aria-label="Preview of the new greeting" /> : null}
        </div>
      ) : null}

      <div className="call-handling__row">
        {state.phase === "recording" ? (
          <Button variant="primary" icon={<Square />} onClick={() => void recorder.stop()}>
            Stop recording
          </Button>
        ) : state.draft ? (
          <Button variant="primary" onClick={() => void recorder.save()} disabled={disabled || busy} busy={state.phase === "saving"}>
            Save greeting
          </Button>
        ) : (
          <>
            <Button icon={<Mic />} onClick={() => void recorder.record()} disabled={blocked} aria-describedby={disabled ? hintId : undefined}>
              Record greeting
            </Button>
            <Button icon={<Upload />} onClick={() => fileInput.current?.click()} disabled={blocked} aria-describedby={disabled ? hintId : undefined}>
              Choose audio file
            </Button>
          </>
        )}
        {state.draft || state.phase === "recording" || state.phase === "requesting" || state.phase === "processing" ? (
          <Button variant="ghost" onClick={() => recorder.discard()}>
            {state.draft ? "Discard" : "Cancel"}
          </Button>
        ) : null}
        <input
          ref={fileInput}
          className="visually-hidden"
          type="file"
          accept={GREETING_FILE_TYPES}
          aria-label="Greeting audio file"
          tabIndex={-1}
          onChange={(event) => {
            const file = event.target.files?.[0];
            event.target.value = "";
            if (file) void recorder.upload(file);
          }}
        />
      </div>
      {state.error ? <Notice tone="error">{state.error}</Notice> : null}
      {state.notice ? <Notice tone="success">{state.notice}</Notice> : null}
    </section>
  );
}
