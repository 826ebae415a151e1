import { type ReactNode, createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ShellPlatform } from "@/shared/platform/shell-platform";
import { SHORTCUT_CATALOGUE, type ShortcutAction, actionsForShell } from "../model/catalogue";
import type { Chord } from "../model/chord";
import { dispatchDecision } from "../model/dispatch";
import {
  type Keymap,
  type OverrideRefusal,
  applyOverride,
  removeAllOverrides,
  removeOverride,
  resolveKeymap,
} from "../model/keymap";
import { NO_OVERRIDES, type ShortcutOverrides, readOverrides, writeOverrides } from "../model/overrides";
import { type SendBindings, ShellBindings } from "../model/shell-bindings";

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

const ShortcutsContext = createContext<Shortcuts | null>(null);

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

export interface ShortcutProviderProps {
  userId: string | null;
  platform: ShellPlatform;
  // Whether a call is live now (the "call-settled" guard).
  callActive: () => boolean;
  // Where the user's overrides are kept (local storage); without a user they live in memory only.
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  // Delivers the menu's bindings to the desktop shell (`apply_shortcut_bindings`).
  sendBindings: SendBindings;
  target?: Window;
  children: ReactNode;
}

// The user's keyboard map, its dispatch on the window, and the desktop menu's accelerators.
export function ShortcutProvider({ userId, platform, callActive, storage, sendBindings, target, children }: ShortcutProviderProps) {
  const [overrides, setOverrides] = useState<{ userId: string | null; value: ShortcutOverrides }>(() => ({
    userId,
    value: userId ? readOverrides(storage, userId) : NO_OVERRIDES,
  }));
  // Another user signed in: their own overrides (or none, in memory, when signed out).
  const current = overrides.userId === userId ? overrides.value : userId ? readOverrides(storage, userId) : NO_OVERRIDES;
  if (overrides.userId !== userId) setOverrides({ userId, value: current });

  const actions = useMemo(() => actionsForShell(SHORTCUT_CATALOGUE, platform.shell), [platform.shell]);
  const keymap = useMemo(() => resolveKeymap(SHORTCUT_CATALOGUE, current, platform), [current, platform]);

  const live = useRef({ keymap, callActive, suspended: 0 });
  live.current.keymap = keymap;
  live.current.callActive = callActive;
  const handlers = useRef(new Map<string, (() => void)[]>());

  const sendRef = useRef(sendBindings);
  sendRef.current = sendBindings;
  const [bindings] = useState(() => new ShellBindings(SHORTCUT_CATALOGUE, (b) => sendRef.current(b)));
  useEffect(() => bindings.update(keymap), [bindings, keymap]);
  useEffect(() => () => bindings.dispose(), [bindings]);

  useEffect(() => {
    const win = target ?? window;
    const onKeyDown = (event: KeyboardEvent) => {
      const state = live.current;
      const decision = dispatchDecision(event, {
        keymap: state.keymap,
        actions,
        suspended: state.suspended > 0,
        callActive: state.callActive(),
      });
      if (decision.kind === "ignore") return;
      event.preventDefault();
      if (!decision.run) return;
      const registered = handlers.current.get(decision.action.id);
      registered?.[registered.length - 1]?.();
    };
    win.addEventListener("keydown", onKeyDown, true);
    return () => win.removeEventListener("keydown", onKeyDown, true);
  }, [actions, target]);

  const store = useCallback(
    (next: ShortcutOverrides) => {
      if (userId) writeOverrides(storage, userId, next);
      setOverrides({ userId, value: next });
    },
    [storage, userId],
  );

  const suspendDispatch = useCallback(() => {
    live.current.suspended += 1;
    let resumed = false;
    return () => {
      if (resumed) return;
      resumed = true;
      live.current.suspended -= 1;
    };
  }, []);

  const startRecording = useCallback(() => {
    const resume = suspendDispatch();
    bindings.beginRecording();
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      resume();
      bindings.endRecording();
    };
  }, [suspendDispatch, bindings]);

  const registerHandler = useCallback((actionId: string, handler: () => void) => {
    const list = handlers.current.get(actionId) ?? [];
    handlers.current.set(actionId, [...list, handler]);
    return () => {
      const now = handlers.current.get(actionId) ?? [];
      handlers.current.set(actionId, now.filter((h) => h !== handler));
    };
  }, []);

  const value = useMemo<Shortcuts>(
    () => ({
      actions,
      keymap,
      overrides: current,
      platform,
      userId,
      setOverride(actionId, chord) {
        const outcome = applyOverride(current, keymap, actionId, chord);
        if (!outcome.ok) return outcome;
        store(outcome.overrides);
        return { ok: true };
      },
      resetOverride: (actionId) => store(removeOverride(current, platform.os, actionId)),
      resetAll: () => store(removeAllOverrides(current, platform.os)),
      suspendDispatch,
      startRecording,
      registerHandler,
    }),
    [actions, keymap, current, platform, userId, store, suspendDispatch, startRecording, registerHandler],
  );

  return <ShortcutsContext.Provider value={value}>{children}</ShortcutsContext.Provider>;
}
