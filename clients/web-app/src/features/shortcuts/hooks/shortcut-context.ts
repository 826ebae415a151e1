import { createContext, useContext, useEffect, useRef } from "react";
import type { ShellPlatform } from "@/shared/platform/shell-platform";
import type { ShortcutAction } from "../model/catalogue";
import type { Chord } from "../model/chord";
import type { Keymap, OverrideRefusal } from "../model/keymap";
import type { ShortcutOverrides } from "../model/overrides";

// The user's keyboard map as the page's parts see it. Its code (the map, its dispatch and the
// desktop menu's accelerators) comes once the line has answered; until then there is none, and
// handlers registered meanwhile are registered again when it comes.

export type SetOverrideResult = { ok: true } | { ok: false; refusal: OverrideRefusal };

export interface Shortcuts {
  actions: readonly ShortcutAction[];
  keymap: Keymap;
  overrides: ShortcutOverrides;
  platform: ShellPlatform;
  userId: string | null;
  setOverride(actionId: string, chord: Chord | null): SetOverrideResult;
  resetOverride(actionId: string): void;
  resetAll(): void;
  // Stops dispatching chords until the returned function runs; suspensions nest.
  suspendDispatch(): () => void;
  // Dispatch suspended and, in the desktop shell, the menu's accelerators taken away, until the
  // returned function runs.
  startRecording(): () => void;
  // The handler of a spa-owned action; the latest registration wins.
  registerHandler(actionId: string, handler: () => void): () => void;
}

export const ShortcutsContext = createContext<Shortcuts | null>(null);

export function useShortcuts(): Shortcuts {
  const shortcuts = useContext(ShortcutsContext);
  if (!shortcuts) throw new Error("useShortcuts outside the ShortcutProvider");
  return shortcuts;
}

// Runs `handler` when the action's chord is pressed, while the calling component is mounted.
export function useShortcutHandler(actionId: string, handler: () => void): void {
  const shortcuts = useContext(ShortcutsContext);
  const latest = useRef(handler);
  latest.current = handler;
  const register = shortcuts?.registerHandler;
  useEffect(() => register?.(actionId, () => latest.current()), [register, actionId]);
}

