import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { type Shortcuts, ShortcutsContext } from "./shortcut-context";
import type { ShellPlatform } from "@/shared/platform/shell-platform";
import { SHORTCUT_CATALOGUE, actionsForShell } from "../model/catalogue";
import { dispatchDecision } from "../model/dispatch";
import {
  applyOverride,
  removeAllOverrides,
  removeOverride,
  resolveKeymap,
} from "../model/keymap";
import { NO_OVERRIDES, type ShortcutOverrides, readOverrides, writeOverrides } from "../model/overrides";
import { type SendBindings, ShellBindings } from "../model/shell-bindings";

export { ShortcutsContext, type SetOverrideResult, type Shortcuts, useShortcutHandler, useShortcuts } from "./shortcut-context";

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

type ShortcutsSettings = Omit<ShortcutProviderProps, "children">;

// The user's keyboard map, its dispatch on the window, and the desktop menu's accelerators.
export function ShortcutProvider({ children, ...settings }: ShortcutProviderProps) {
  const { value } = useShortcutsValue(settings);
  return <ShortcutsContext.Provider value={value}>{children}</ShortcutsContext.Provider>;
}

export interface ShortcutEngineProps extends ShortcutsSettings {
  // Hands the map and its dispatch to the page's root, which provides the map to the page's parts
  // and hands it every key (null once the engine is gone).
  publish(engine: { shortcuts: Shortcuts; dispatchKey(event: KeyboardEvent): void } | null): void;
}

// The map, its dispatch and the menu's accelerators without a context or a key listener of their
// own, so that their code can come after the start: the page's root provides and listens.
export function ShortcutEngine({ publish, ...settings }: ShortcutEngineProps) {
  const { value, dispatchKey } = useShortcutsValue(settings, false);
  useEffect(() => publish({ shortcuts: value, dispatchKey }), [publish, value, dispatchKey]);
  useEffect(() => () => publish(null), [publish]);
  return null;
}

function useShortcutsValue({ userId, platform, callActive, storage, sendBindings, target }: ShortcutsSettings, listen = true): {
  value: Shortcuts;
  dispatchKey(event: KeyboardEvent): void;
} {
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

  const dispatchKey = useCallback(
    (event: KeyboardEvent) => {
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
    },
    [actions],
  );
  useEffect(() => {
    if (!listen) return;
    const win = target ?? window;
    win.addEventListener("keydown", dispatchKey, true);
    return () => win.removeEventListener("keydown", dispatchKey, true);
  }, [dispatchKey, target, listen]);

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

  return { value, dispatchKey };
}
