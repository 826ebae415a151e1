import { useEffect, useRef, useState } from "react";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { Page } from "@/shared/ui/page";
import { GROUP_LABELS, SHORTCUT_CATALOGUE, type ShortcutAction, type ShortcutGroup } from "../model/catalogue";
import { type Chord, canonicalText, chordChips, parseAccelerator, spokenChord } from "../model/chord";
import type { Keymap, KeymapWarning } from "../model/keymap";
import { RECORDING_PROMPT, SYSTEM_NAMES, recordingStep, refusalText, shellName } from "../model/recording";
import { useShortcuts } from "../hooks/shortcut-context";
import "./shortcuts.css";

const GROUPS: ShortcutGroup[] = ["app", "navigation"];

function labelOf(actionId: string): string {
  return SHORTCUT_CATALOGUE.find((a) => a.id === actionId)?.label ?? actionId;
}

// Settings › Keyboard shortcuts: every action of this shell with its chord, changed by recording
// the keys themselves.
export function ShortcutsScreen() {
  const shortcuts = useShortcuts();
  const { platform, keymap, actions } = shortcuts;
  const [recording, setRecording] = useState<string | null>(null);
  const system = SYSTEM_NAMES[platform.os];
  const anyCustomized = actions.some((a) => keymap.customized.has(a.id));
  return (
    <Page
      title="Keyboard shortcuts"
      description={`Shortcuts for ${system} in the ${shellName(platform.shell)}.`}
      actions={
        <Button
          disabled={!anyCustomized}
          onClick={() => {
            setRecording(null);
            shortcuts.resetAll();
          }}
        >
          Reset all to defaults
        </Button>
      }
    >
      <div className="shortcuts">
        {platform.shell === "browser" ? <Notice>Reload shortcuts are available in the Velmara desktop app.</Notice> : null}
        {GROUPS.map((group) => {
          const inGroup = actions.filter((a) => a.group === group);
          if (inGroup.length === 0) return null;
          return (
            <section key={group} className="shortcuts__group" aria-labelledby={`shortcuts-${group}`}>
              <h2 id={`shortcuts-${group}`} className="shortcuts__heading">
                {GROUP_LABELS[group]}
              </h2>
              <ul className="shortcuts__list">
                {inGroup.map((action) => (
                  <ShortcutRow
                    key={action.id}
                    action={action}
                    recording={recording === action.id}
                    onRecord={() => setRecording(action.id)}
                    onDone={() => setRecording(null)}
                  />
                ))}
              </ul>
            </section>
          );
        })}
      </div>
    </Page>
  );
}

function warningText(warning: KeymapWarning, action: ShortcutAction, keymap: Keymap, wanted: Chord | null): string {
  const system = SYSTEM_NAMES[keymap.platform.os];
  switch (warning) {
    case "invalid":
      return "Your saved shortcut can't be used, so the default applies.";
    case "reserved":
      return `Your saved shortcut is reserved by ${system}, so the default applies.`;
    case "conflict": {
      const holder = wanted ? keymap.byChord.get(canonicalText(wanted)) : undefined;
      return holder && holder !== action.id
        ? `Its shortcut is taken by ${labelOf(holder)}. Choose another one.`
        : "Its shortcut is taken by another action. Choose another one.";
    }
  }
}

// The chord an action asked for before conflicts were settled: its override, else its default.
function wantedChord(action: ShortcutAction, overrides: Record<string, string | null> | undefined, keymap: Keymap): Chord | null {
  const text = overrides?.[action.id];
  const chosen = typeof text === "string" ? parseAccelerator(text) : null;
  if (chosen && keymap.warnings.get(action.id) === "conflict" && keymap.customized.has(action.id)) return chosen;
  const fallback = action.defaults?.[keymap.platform.os] ?? action.defaults?.all;
  return fallback ? parseAccelerator(fallback) : null;
}

function ChordView({ chord, os }: { chord: Chord; os: Keymap["platform"]["os"] }) {
  return (
    <span className="shortcuts__chord" aria-label={spokenChord(chord, os)} role="img">
      {chordChips(chord, os).map((chip, i) => (
        <kbd key={i} className="shortcuts__chip">
          {chip}
        </kbd>
      ))}
    </span>
  );
}

function ShortcutRow({ action, recording, onRecord, onDone }: { action: ShortcutAction; recording: boolean; onRecord: () => void; onDone: () => void }) {
  const shortcuts = useShortcuts();
  const { keymap, platform } = shortcuts;
  const chord = keymap.byAction.get(action.id) ?? null;
  const warning = keymap.warnings.get(action.id);
  const customized = keymap.customized.has(action.id);
  const titleId = `shortcut-${action.id}`;
  return (
    <li className="shortcuts__row" aria-labelledby={titleId}>
      <div className="shortcuts__text">
        <p className="shortcuts__label">
          <span id={titleId}>{action.label}</span>
          {customized ? <span className="shortcuts__badge">Customized</span> : null}
        </p>
        <p className="shortcuts__description">{action.description}</p>
        {warning ? (
          <p className="shortcuts__warning">
            {warningText(warning, action, keymap, wantedChord(action, shortcuts.overrides.byOs[platform.os], keymap))}
          </p>
        ) : null}
        {recording ? <Recorder action={action} onDone={onDone} /> : null}
      </div>
      <div className="shortcuts__value">
        {chord ? <ChordView chord={chord} os={platform.os} /> : <span className="shortcuts__unset">Not set</span>}
      </div>
      <div className="shortcuts__actions">
        {recording ? (
          <Button size="sm" onClick={onDone}>
            Cancel
          </Button>
        ) : (
          <Button size="sm" onClick={onRecord} aria-label={`Change ${action.label}`}>
            Change
          </Button>
        )}
        <Button
          size="sm"
          variant="ghost"
          disabled={!customized}
          aria-label={`Reset ${action.label}`}
          onClick={() => {
            onDone();
            shortcuts.resetOverride(action.id);
          }}
        >
          Reset
        </Button>
      </div>
    </li>
  );
}

// Listens for the new chord while it is mounted: dispatch stops and the desktop menu lets go of
// its accelerators until the recording ends (chosen, cancelled, or the page left).
function Recorder({ action, onDone }: { action: ShortcutAction; onDone: () => void }) {
  const shortcuts = useShortcuts();
  const [message, setMessage] = useState<string | null>(null);
  const live = useRef({ shortcuts, onDone });
  live.current = { shortcuts, onDone };
  const { startRecording } = shortcuts;

  useEffect(() => {
    const end = startRecording();
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.repeat) return;
      const { shortcuts: now, onDone: done } = live.current;
      const step = recordingStep(event, now.platform.os);
      switch (step.kind) {
        case "wait":
          return;
        case "cancel":
          done();
          return;
        case "clear":
          now.setOverride(action.id, null);
          done();
          return;
        case "message":
          setMessage(step.text);
          return;
        case "offer": {
          const result = now.setOverride(action.id, step.chord);
          if (result.ok) done();
          else setMessage(refusalText(result.refusal, now.platform, labelOf));
        }
      }
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      end();
    };
  }, [action.id, startRecording]);

  return (
    <div className="shortcuts__recorder">
      <p className="shortcuts__prompt" role="status">
        {RECORDING_PROMPT}
      </p>
      {message ? (
        <p className="shortcuts__refusal" role="alert">
          {message}
        </p>
      ) : null}
    </div>
  );
}
