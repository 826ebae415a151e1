import type { ShellPlatform } from "@/shared/platform/shell-platform";
import { type ShortcutAction, actionsForShell, defaultAccelerator } from "./catalogue";
import { type Chord, canonicalText, hasRequiredModifier, parseAccelerator } from "./chord";
import type { ShortcutOverrides } from "./overrides";

const ALWAYS_RESERVED = [
  "CmdOrCtrl+Z", "CmdOrCtrl+Shift+Z", "CmdOrCtrl+X", "CmdOrCtrl+C", "CmdOrCtrl+V", "CmdOrCtrl+A", "CmdOrCtrl+Q",
  "CmdOrCtrl+W", "CmdOrCtrl+N", "CmdOrCtrl+T", "CmdOrCtrl+Shift+T", "CmdOrCtrl+Tab", "CmdOrCtrl+Shift+Tab", "Alt+Tab",
  "Alt+F4",
];
const MAC_RESERVED = ["CmdOrCtrl+H", "CmdOrCtrl+Alt+H", "CmdOrCtrl+M", "CmdOrCtrl+Alt+Escape"];
const BROWSER_RESERVED = [
  "CmdOrCtrl+R", "CmdOrCtrl+Shift+R", "F5", "CmdOrCtrl+L", "CmdOrCtrl+D", "CmdOrCtrl+F", "CmdOrCtrl+G", "CmdOrCtrl+P",
  "CmdOrCtrl+S", "CmdOrCtrl+O", "CmdOrCtrl+U", "CmdOrCtrl+J", "CmdOrCtrl+K", "CmdOrCtrl+E",
  ...Array.from({ length: 9 }, (_, i) => `CmdOrCtrl+${i + 1}`),
  "CmdOrCtrl+Shift+N", "CmdOrCtrl+Shift+W", "CmdOrCtrl+Shift+Delete", "F12", "CmdOrCtrl+Shift+I", "CmdOrCtrl+Shift+J",
  "CmdOrCtrl+Shift+C", "CmdOrCtrl+Alt+I", "CmdOrCtrl+Equal", "CmdOrCtrl+Minus", "CmdOrCtrl+0", "CmdOrCtrl+BracketLeft",
  "CmdOrCtrl+BracketRight", "Alt+ArrowLeft", "Alt+ArrowRight", "CmdOrCtrl+Y",
];

// The chords the system (and, in a browser, the browser) keeps for itself, as canonical texts.
export function reservedChords(platform: ShellPlatform): ReadonlySet<string> {
  return new Set([
    ...ALWAYS_RESERVED,
    ...(platform.os === "mac" ? MAC_RESERVED : []),
    ...(platform.shell === "browser" ? BROWSER_RESERVED : []),
  ]);
}

export type KeymapWarning = "invalid" | "reserved" | "conflict";

export interface Keymap {
  platform: ShellPlatform;
  byAction: ReadonlyMap<string, Chord | null>;
  byChord: ReadonlyMap<string, string>;
  customized: ReadonlySet<string>;
  warnings: ReadonlyMap<string, KeymapWarning>;
}

function defaultChord(action: ShortcutAction, platform: ShellPlatform): Chord | null {
  const text = defaultAccelerator(action, platform.os);
  return text === null ? null : parseAccelerator(text);
}

// The user's keymap: the current shell's actions, their overrides for this system first, the
// defaults after them; a chord is held by the first action that claims it.
export function resolveKeymap(
  catalogue: readonly ShortcutAction[],
  overrides: ShortcutOverrides,
  platform: ShellPlatform,
): Keymap {
  const reserved = reservedChords(platform);
  const ownOverrides = overrides.byOs[platform.os] ?? {};
  const actions = actionsForShell(catalogue, platform.shell);
  const customized = new Set<string>();
  const warnings = new Map<string, KeymapWarning>();
  const wanted = new Map<string, { chord: Chord | null; fromOverride: boolean }>();

  for (const action of actions) {
    const fallback = { chord: defaultChord(action, platform), fromOverride: false };
    if (!Object.prototype.hasOwnProperty.call(ownOverrides, action.id)) {
      wanted.set(action.id, fallback);
      continue;
    }
    const override = ownOverrides[action.id];
    if (override === null || override === undefined) {
      customized.add(action.id);
      wanted.set(action.id, { chord: null, fromOverride: true });
      continue;
    }
    const chord = parseAccelerator(override);
    if (!chord || !hasRequiredModifier(chord)) {
      warnings.set(action.id, "invalid");
      wanted.set(action.id, fallback);
    } else if (reserved.has(canonicalText(chord))) {
      warnings.set(action.id, "reserved");
      wanted.set(action.id, fallback);
    } else {
      customized.add(action.id);
      wanted.set(action.id, { chord, fromOverride: true });
    }
  }

  const byAction = new Map<string, Chord | null>(actions.map((action) => [action.id, null]));
  const byChord = new Map<string, string>();
  for (const pass of [true, false]) {
    for (const action of actions) {
      const want = wanted.get(action.id);
      if (!want || want.fromOverride !== pass || !want.chord) continue;
      const text = canonicalText(want.chord);
      if (byChord.has(text)) {
        warnings.set(action.id, "conflict");
        continue;
      }
      byChord.set(text, action.id);
      byAction.set(action.id, want.chord);
    }
  }
  return { platform, byAction, byChord, customized, warnings };
}

export type OverrideRefusal =
  | { reason: "needs-modifier" }
  | { reason: "reserved" }
  | { reason: "conflict"; otherActionId: string };

export type OverrideOutcome = { ok: true; overrides: ShortcutOverrides } | { ok: false; refusal: OverrideRefusal };

// A new chord (or none) for one action under the current system, or why it is refused.
export function applyOverride(
  overrides: ShortcutOverrides,
  keymap: Keymap,
  actionId: string,
  chord: Chord | null,
): OverrideOutcome {
  const os = keymap.platform.os;
  if (chord !== null) {
    if (!hasRequiredModifier(chord)) return { ok: false, refusal: { reason: "needs-modifier" } };
    const text = canonicalText(chord);
    if (reservedChords(keymap.platform).has(text)) return { ok: false, refusal: { reason: "reserved" } };
    const holder = keymap.byChord.get(text);
    if (holder !== undefined && holder !== actionId) return { ok: false, refusal: { reason: "conflict", otherActionId: holder } };
  }
  const own = { ...(overrides.byOs[os] ?? {}), [actionId]: chord === null ? null : canonicalText(chord) };
  return { ok: true, overrides: { version: 1, byOs: { ...overrides.byOs, [os]: own } } };
}

export function removeOverride(overrides: ShortcutOverrides, os: ShellPlatform["os"], actionId: string): ShortcutOverrides {
  const own = { ...(overrides.byOs[os] ?? {}) };
  delete own[actionId];
  return { version: 1, byOs: { ...overrides.byOs, [os]: own } };
}

export function removeAllOverrides(overrides: ShortcutOverrides, os: ShellPlatform["os"]): ShortcutOverrides {
  const byOs = { ...overrides.byOs };
  delete byOs[os];
  return { version: 1, byOs };
}
