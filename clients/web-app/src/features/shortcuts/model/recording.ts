import type { ShellPlatform } from "@/shared/platform/shell-platform";
import type { ShortcutOs } from "./catalogue";
import { type Chord, type KeyEventLike, readKeyEvent } from "./chord";
import type { OverrideRefusal } from "./keymap";

export const RECORDING_PROMPT = "Press the new shortcut. Esc cancels, Backspace clears.";

export const SYSTEM_NAMES: Record<ShortcutOs, string> = { mac: "macOS", windows: "Windows", linux: "Linux" };

export function shellName(shell: ShellPlatform["shell"]): string {
  return shell === "desktop" ? "Velmara desktop app" : "browser";
}

export function otherModifierText(os: ShortcutOs): string {
  return os === "mac" ? "Use ⌘, ⌥ or ⇧ (Control is not supported on macOS)." : "Use Ctrl, Alt or Shift.";
}

export function refusalText(refusal: OverrideRefusal, platform: ShellPlatform, labelOf: (actionId: string) => string): string {
  switch (refusal.reason) {
    case "conflict":
      return `Already used by ${labelOf(refusal.otherActionId)}.`;
    case "reserved":
      return platform.shell === "browser"
        ? `Reserved by ${SYSTEM_NAMES[platform.os]} / your browser.`
        : `Reserved by ${SYSTEM_NAMES[platform.os]}.`;
    case "needs-modifier":
      return platform.os === "mac" ? "Add ⌘, ⌥ or ⇧, or use a function key." : "Add Ctrl, Alt or Shift, or use a function key.";
  }
}

export type RecordingStep =
  | { kind: "cancel" }
  | { kind: "clear" }
  | { kind: "message"; text: string }
  | { kind: "offer"; chord: Chord }
  // A modifier on its own, or a key without a name: keep listening.
  | { kind: "wait" };

// What one key-down means while a new chord is being recorded.
export function recordingStep(event: KeyEventLike, os: ShortcutOs): RecordingStep {
  const reading = readKeyEvent(event, os);
  if (reading.kind === "other-platform-modifier") return { kind: "message", text: otherModifierText(os) };
  if (reading.kind === "none") return { kind: "wait" };
  const { chord } = reading;
  const bare = !chord.mod && !chord.alt && !chord.shift;
  if (bare && chord.key === "Escape") return { kind: "cancel" };
  if (bare && chord.key === "Backspace") return { kind: "clear" };
  return { kind: "offer", chord };
}
