import { AudioLines, Mic, Square, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useLocation } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import { usePlatform } from "@/shared/platform/platform-context";
import { Button, IconButton } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { Sentence } from "@/shared/ui/sentence";
import { voiceAssistApi } from "../api/voice-assist-api";
import { useVoiceRecorder } from "../hooks/use-voice-recorder";
import { safeAppPath } from "../model/panel-setting";
import { VoiceAssistSession } from "../model/voice-assist-session";
import "./voice-assist.css";

// The header's button that opens and closes the panel.
export function VoiceAssistLauncher({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  return (
    <IconButton
      label={open ? "Close Voice Assist" : "Open Voice Assist"}
      icon={<AudioLines />}
      aria-expanded={open}
      aria-controls="voice-assist-panel"
      onClick={onToggle}
    />
  );
}

// The assistant: a conversation typed or spoken, whose app tools wait for the user's yes.
// Closing the panel ends the conversation.
export function VoiceAssistPanel({ onClose }: { onClose: () => void }) {
  const http = useHttpClient();
  const { desktopShell } = usePlatform();
  const navigate = useNavigate();
  const location = useLocation();
  const pathname = useRef(location.pathname);
  pathname.current = location.pathname;
  const session = useMemo(
    () =>
      new VoiceAssistSession(voiceAssistApi(http, desktopShell ? "desktop" : "web", () => pathname.current), (action) => {
        const path = action.kind === "navigate" ? safeAppPath(action.path) : null;
        if (path) navigate(path);
      }),
    [http, desktopShell, navigate],
  );
  useEffect(() => () => session.end(), [session]);
  const state = useSyncExternalStore(
    (change) => session.subscribe(change),
    () => session.getState(),
  );
  const recorder = useVoiceRecorder((mediaType, base64) => void session.sendAudio(mediaType, base64));
  const [text, setText] = useState("");
  const log = useRef<HTMLOListElement>(null);
  useEffect(() => {
    log.current?.lastElementChild?.scrollIntoView({ block: "nearest" });
  }, [state.entries.length]);
  const active = state.phase === "ready" || state.phase === "thinking";
  const busy = state.phase !== "ready" || state.pending !== null;

  return (
    <aside id="voice-assist-panel" className="voice-assist" aria-labelledby="voice-assist-title">
      <header className="voice-assist__header">
        <h2 id="voice-assist-title" className="voice-assist__title">
          Voice Assist
        </h2>
        <IconButton label="Close Voice Assist" icon={<X />} onClick={onClose} />
      </header>
      {state.phase === "idle" ? (
        <div className="voice-assist__start">
          <p>Ask for what you need, by voice or by typing. Voice Assist asks you before it does anything in the app.</p>
          <Button variant="primary" onClick={() => void session.start()}>
            Start Voice Assist
          </Button>
        </div>
      ) : null}
      {state.phase === "starting" ? <p className="voice-assist__quiet" role="status">Connecting…</p> : null}
      {state.entries.length > 0 ? (
        <ol className="voice-assist__log" ref={log} aria-label="Conversation" aria-live="polite">
          {state.entries.map((entry) => (
            <li key={entry.id} className={`voice-assist__entry voice-assist__entry--${entry.role}`}>
              <span className="voice-assist__who">{entry.role === "user" ? "You" : entry.role === "tool" ? "Action" : "Voice Assist"}</span>
              {entry.role === "tool" ? <Sentence>{entry.text}</Sentence> : <bdi>{entry.text}</bdi>}
            </li>
          ))}
        </ol>
      ) : null}
      {state.phase === "thinking" ? <p className="voice-assist__quiet" role="status">Thinking…</p> : null}
      {state.pending ? (
        <section className="voice-assist__proposal" aria-labelledby="voice-assist-proposal" role="alertdialog" aria-describedby="voice-assist-proposal-text">
          <h3 id="voice-assist-proposal" className="voice-assist__proposal-title">
            Allow: <bdi>{state.pending.proposal.title}</bdi>?
          </h3>
          <p id="voice-assist-proposal-text" dir="auto">
            {state.pending.proposal.summary}
          </p>
          <div className="voice-assist__actions">
            <Button variant="primary" busy={state.pending.running} onClick={() => void session.allow()}>
              Allow
            </Button>
            <Button disabled={state.pending.running} onClick={() => session.deny()}>
              Don't allow
            </Button>
          </div>
        </section>
      ) : null}
      {state.error ? <Notice tone="error">{state.error}</Notice> : null}
      {recorder.error ? <Notice tone="error">{recorder.error}</Notice> : null}
      {active ? (
        <form
          className="voice-assist__compose"
          onSubmit={(event) => {
            event.preventDefault();
            const said = text;
            setText("");
            void session.send(said);
          }}
        >
          <label className="voice-assist__label" htmlFor="voice-assist-input">
            Ask Voice Assist
          </label>
          <div className="voice-assist__row">
            <input
              id="voice-assist-input"
              className="ui-field__input voice-assist__input"
              value={text}
              onChange={(e) => setText(e.target.value)}
              maxLength={2000}
              placeholder="Type a request"
              disabled={busy}
              autoComplete="off"
            />
            <Button type="submit" disabled={busy || text.trim() === ""}>
              Send
            </Button>
          </div>
          <div className="voice-assist__actions">
            {recorder.phase === "recording" ? (
              <Button variant="primary" icon={<Square />} onClick={() => recorder.stop()}>
                Stop and send
              </Button>
            ) : (
              <Button icon={<Mic />} busy={recorder.phase === "opening"} disabled={busy} onClick={() => void recorder.start()}>
                Speak
              </Button>
            )}
            <Button
              variant="ghost"
              onClick={() => {
                recorder.cancel();
                session.end();
              }}
            >
              End conversation
            </Button>
          </div>
          {recorder.phase === "recording" ? (
            <p className="voice-assist__quiet" role="status">
              Listening… speak, then press Stop and send.
            </p>
          ) : null}
        </form>
      ) : null}
    </aside>
  );
}
