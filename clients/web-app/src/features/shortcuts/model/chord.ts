import type { ShortcutOs } from "./catalogue";

// A key chord. `mod` is Command on macOS and Control elsewhere.
export interface Chord {
  mod: boolean;
  alt: boolean;
  shift: boolean;
  key: string;
}

const LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ".split("");
const DIGITS = "0123456789".split("");
const FUNCTION_KEYS = Array.from({ length: 12 }, (_, i) => `F${i + 1}`);
const NAMED_KEYS = [
  "Space", "Enter", "Escape", "Tab", "Backspace", "Delete", "Home", "End", "PageUp", "PageDown",
  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Comma", "Period", "Slash", "Semicolon", "Quote",
  "BracketLeft", "BracketRight", "Backslash", "Backquote", "Minus", "Equal",
];

export const KEY_NAMES: readonly string[] = [...LETTERS, ...DIGITS, ...FUNCTION_KEYS, ...NAMED_KEYS];
const KEYS = new Set(KEY_NAMES);
const BY_LOWER = new Map<string, string>([
  ...FUNCTION_KEYS.map((k) => [k.toLowerCase(), k] as const),
  ...NAMED_KEYS.map((k) => [k.toLowerCase(), k] as const),
  ["esc", "Escape"],
  ["return", "Enter"],
  ["up", "ArrowUp"],
  ["down", "ArrowDown"],
  ["left", "ArrowLeft"],
  ["right", "ArrowRight"],
]);

export function isFunctionKey(key: string): boolean {
  return /^F([1-9]|1[0-2])$/.test(key);
}

// A key name as written in an accelerator text, or null when it names no key.
function readKeyName(part: string): string | null {
  if (part.length === 1) {
    const upper = part.toUpperCase();
    return KEYS.has(upper) ? upper : null;
  }
  return BY_LOWER.get(part.toLowerCase()) ?? null;
}

// Reads accelerator text ("CmdOrCtrl+Shift+R"): modifiers in this order, each at most once, then
// exactly one key. Null when it is not a chord.
export function parseAccelerator(text: string): Chord | null {
  const parts = text.split("+").map((part) => part.trim());
  if (parts.some((part) => part === "")) return null;
  let index = 0;
  const next = () => parts[index]?.toLowerCase();
  const mod = next() === "cmdorctrl" || next() === "commandorcontrol";
  if (mod) index++;
  const alt = next() === "alt" || next() === "option";
  if (alt) index++;
  const shift = next() === "shift";
  if (shift) index++;
  if (parts.length - index !== 1) return null;
  const key = readKeyName(parts[index] as string);
  return key ? { mod, alt, shift, key } : null;
}

export function canonicalText(chord: Chord): string {
  return [chord.mod ? "CmdOrCtrl" : null, chord.alt ? "Alt" : null, chord.shift ? "Shift" : null, chord.key]
    .filter((part): part is string => part !== null)
    .join("+");
}

// Without Command/Control or Alt only a function key makes a chord: Shift alone is not enough.
export function hasRequiredModifier(chord: Chord): boolean {
  return chord.mod || chord.alt || isFunctionKey(chord.key);
}

export interface KeyEventLike {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type KeyReading =
  | { kind: "chord"; chord: Chord }
  // Control on macOS, or the Meta key elsewhere: never part of a chord.
  | { kind: "other-platform-modifier" }
  // A modifier on its own, or a key without a name here.
  | { kind: "none" };

// The key comes from the physical key code, so a chord follows the key, not the printed character.
function keyFromCode(code: string): string | null {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1] as string;
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1] as string;
  return KEYS.has(code) && !LETTERS.includes(code) && !DIGITS.includes(code) ? code : null;
}

export function readKeyEvent(event: KeyEventLike, os: ShortcutOs): KeyReading {
  if (os === "mac" ? event.ctrlKey : event.metaKey) return { kind: "other-platform-modifier" };
  const key = keyFromCode(event.code);
  if (!key) return { kind: "none" };
  return {
    kind: "chord",
    chord: { mod: os === "mac" ? event.metaKey : event.ctrlKey, alt: event.altKey, shift: event.shiftKey, key },
  };
}

const KEY_SYMBOLS: Record<string, string> = {
  Escape: "Esc",
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Backquote: "`",
  Minus: "-",
  Equal: "=",
};

const SPOKEN_KEYS: Record<string, string> = {
  ArrowUp: "Up Arrow",
  ArrowDown: "Down Arrow",
  ArrowLeft: "Left Arrow",
  ArrowRight: "Right Arrow",
  PageUp: "Page Up",
  PageDown: "Page Down",
  BracketLeft: "Left Bracket",
  BracketRight: "Right Bracket",
};

// The chips a chord is shown with: the modifiers of the system, then the key.
export function chordChips(chord: Chord, os: ShortcutOs): string[] {
  const mac = os === "mac";
  return [
    ...(chord.mod ? [mac ? "⌘" : "Ctrl"] : []),
    ...(chord.alt ? [mac ? "⌥" : "Alt"] : []),
    ...(chord.shift ? [mac ? "⇧" : "Shift"] : []),
    KEY_SYMBOLS[chord.key] ?? chord.key,
  ];
}

// What a screen reader says for a chord.
export function spokenChord(chord: Chord, os: ShortcutOs): string {
  const mac = os === "mac";
  return [
    ...(chord.mod ? [mac ? "Command" : "Control"] : []),
    ...(chord.alt ? [mac ? "Option" : "Alt"] : []),
    ...(chord.shift ? ["Shift"] : []),
    SPOKEN_KEYS[chord.key] ?? chord.key,
  ].join(" + ");
}
