import { DESKTOP_COMMANDS, DESKTOP_EVENTS } from "@/contracts/desktop-bridge/names";
import { type ShortcutAction, type ShortcutOs, defaultAccelerator, shellBoundActions } from "./catalogue";
import { canonicalText } from "./chord";
import type { Keymap } from "./keymap";

// One element of `apply_shortcut_bindings`'s `bindings`: the accelerator a menu item is to carry.
export interface BindingRequest {
  id: string;
  accelerator: string | null;
}

export const APPLY_SHORTCUT_BINDINGS = DESKTOP_COMMANDS.applyShortcutBindings;

// The shell refused View › Reload because a call is live; the page says why.
export const RELOAD_REFUSED_EVENT = DESKTOP_EVENTS.reloadRefused;
export const RELOAD_REFUSED_TEXT = "Reload is off during a call, so the call isn't cut off. End the call, then reload.";

export function resolvedBindings(catalogue: readonly ShortcutAction[], keymap: Keymap): BindingRequest[] {
  return shellBoundActions(catalogue).map((action) => {
    const chord = keymap.byAction.get(action.id);
    return { id: action.id, accelerator: chord ? canonicalText(chord) : null };
  });
}

export function defaultBindings(catalogue: readonly ShortcutAction[], os: ShortcutOs): BindingRequest[] {
  return shellBoundActions(catalogue).map((action) => ({ id: action.id, accelerator: defaultAccelerator(action, os) }));
}

export function clearedBindings(catalogue: readonly ShortcutAction[]): BindingRequest[] {
  return shellBoundActions(catalogue).map((action) => ({ id: action.id, accelerator: null }));
}

// The keymap's identity as the shell sees it: the shell and every action's chord.
function keymapText(keymap: Keymap): string {
  return JSON.stringify({
    shell: keymap.platform.shell,
    chords: [...keymap.byAction].map(([id, chord]) => [id, chord ? canonicalText(chord) : null]),
  });
}

export type SendBindings = (bindings: BindingRequest[]) => Promise<unknown>;

// Tells the desktop shell which accelerators its menu items carry: the resolved ones when the
// keymap changes, none while a chord is being recorded, the defaults when shortcuts go away.
// Failures are logged, never retried.
export class ShellBindings {
  private lastText: string | null = null;
  private keymap: Keymap | null = null;
  private recording = false;
  private sends = 0;

  constructor(
    private readonly catalogue: readonly ShortcutAction[],
    private readonly send: SendBindings,
    private readonly log: Pick<Console, "warn"> = console,
  ) {}

  update(keymap: Keymap): void {
    this.keymap = keymap;
    if (keymap.platform.shell !== "desktop") return;
    const text = keymapText(keymap);
    if (text === this.lastText) return;
    this.lastText = text;
    if (!this.recording) this.deliver(resolvedBindings(this.catalogue, keymap));
  }

  beginRecording(): void {
    if (this.recording) return;
    this.recording = true;
    if (this.keymap?.platform.shell === "desktop") this.deliver(clearedBindings(this.catalogue));
  }

  // The chords go back once the keymap that the recording changed has arrived: a later task,
  // unless that keymap's own update sent them first.
  endRecording(): void {
    if (!this.recording) return;
    this.recording = false;
    const sends = this.sends;
    queueMicrotask(() => {
      if (this.sends === sends && this.keymap?.platform.shell === "desktop") {
        this.deliver(resolvedBindings(this.catalogue, this.keymap));
      }
    });
  }

  dispose(): void {
    if (this.keymap?.platform.shell === "desktop") this.deliver(defaultBindings(this.catalogue, this.keymap.platform.os));
    this.keymap = null;
    this.lastText = null;
    this.recording = false;
  }

  private deliver(bindings: BindingRequest[]): void {
    this.sends += 1;
    this.send(bindings).catch((error: unknown) => this.log.warn("[shortcuts] apply_shortcut_bindings failed", error));
  }
}
