import type { ShortcutAction } from "./catalogue";
import { type KeyEventLike, canonicalText, isFunctionKey, readKeyEvent } from "./chord";
import type { Keymap } from "./keymap";

export interface KeyDownLike extends KeyEventLike {
  repeat: boolean;
  isComposing: boolean;
  keyCode?: number;
  target: EventTarget | null;
}

export type DispatchDecision =
  // The page does nothing with the key.
  | { kind: "ignore" }
  // The key is bound: its default is prevented; `run` says whether the action's handler runs.
  | { kind: "prevent"; action: ShortcutAction; run: boolean };

export interface DispatchContext {
  keymap: Keymap;
  actions: readonly ShortcutAction[];
  suspended: boolean;
  callActive: boolean;
}

// Inputs, text areas, selects and editable elements keep a bare function key for themselves.
export function isTextField(target: EventTarget | null): boolean {
  const element = target as { tagName?: unknown; isContentEditable?: unknown } | null;
  if (!element || typeof element.tagName !== "string") return false;
  const tag = element.tagName.toUpperCase();
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || element.isContentEditable === true;
}

export function dispatchDecision(event: KeyDownLike, context: DispatchContext): DispatchDecision {
  // keyCode 229: a key that an input method is composing with.
  if (context.suspended || event.repeat || event.isComposing || event.keyCode === 229) return { kind: "ignore" };
  const reading = readKeyEvent(event, context.keymap.platform.os);
  if (reading.kind !== "chord") return { kind: "ignore" };
  const { chord } = reading;
  const actionId = context.keymap.byChord.get(canonicalText(chord));
  const action = actionId === undefined ? undefined : context.actions.find((a) => a.id === actionId);
  if (!action) return { kind: "ignore" };
  if (!chord.mod && !chord.alt && isFunctionKey(chord.key) && isTextField(event.target)) return { kind: "ignore" };
  const guarded = action.guard === "call-settled" && context.callActive;
  return { kind: "prevent", action, run: action.owner === "spa" && !guarded };
}
