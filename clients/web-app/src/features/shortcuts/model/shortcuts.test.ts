// @vitest-environment node
import { existsSync, readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import type { ShellPlatform } from "@/shared/platform/shell-platform";
import { SHORTCUT_CATALOGUE, defaultAccelerator } from "./catalogue";
import { type Chord, canonicalText, chordChips, parseAccelerator, readKeyEvent, spokenChord } from "./chord";
import { type DispatchContext, type KeyDownLike, dispatchDecision } from "./dispatch";
import { applyOverride, removeAllOverrides, removeOverride, resolveKeymap } from "./keymap";
import { NO_OVERRIDES, type ShortcutOverrides, overridesKey, readOverrides } from "./overrides";
import { recordingStep, refusalText } from "./recording";
import { ShellBindings } from "./shell-bindings";

const DESKTOP_LINUX: ShellPlatform = { os: "linux", shell: "desktop" };
const DESKTOP_MAC: ShellPlatform = { os: "mac", shell: "desktop" };
const BROWSER_WINDOWS: ShellPlatform = { os: "windows", shell: "browser" };

const chord = (text: string): Chord => {
  const parsed = parseAccelerator(text);
  if (!parsed) throw new Error(`not a chord: ${text}`);
  return parsed;
};

function overrides(os: ShellPlatform["os"], chords: Record<string, string | null>): ShortcutOverrides {
  return { version: 1, byOs: { [os]: chords } };
}

function chordsOf(keymap: ReturnType<typeof resolveKeymap>): Record<string, string | null> {
  return Object.fromEntries([...keymap.byAction].map(([id, c]) => [id, c ? canonicalText(c) : null]));
}

describe("accelerator text", () => {
  it.each([
    ["CmdOrCtrl+Shift+R", "CmdOrCtrl+Shift+R"],
    ["commandorcontrol + option + k", "CmdOrCtrl+Alt+K"],
    ["cmdorctrl+slash", "CmdOrCtrl+Slash"],
    ["Alt+f6", "Alt+F6"],
    ["F12", "F12"],
    ["CmdOrCtrl+esc", "CmdOrCtrl+Escape"],
    ["Shift+return", "Shift+Enter"],
    ["Alt+up", "Alt+ArrowUp"],
    ["CmdOrCtrl+pageup", "CmdOrCtrl+PageUp"],
    ["a", "A"],
    ["CmdOrCtrl+7", "CmdOrCtrl+7"],
  ])("%s reads as %s", (text, canonical) => {
    expect(canonicalText(chord(text))).toBe(canonical);
  });

  it.each([
    ["an empty part", "CmdOrCtrl++K"],
    ["nothing", ""],
    ["no key", "CmdOrCtrl+Shift"],
    ["two keys", "CmdOrCtrl+K+L"],
    ["a modifier twice", "Alt+Alt+K"],
    ["modifiers out of order", "Shift+CmdOrCtrl+K"],
    ["an unknown key", "CmdOrCtrl+Numpad1"],
    ["a function key beyond F12", "F13"],
    ["a printed character instead of the key name", "CmdOrCtrl+/"],
  ])("refuses %s", (_name, text) => {
    expect(parseAccelerator(text)).toBeNull();
  });
});

describe("key events", () => {
  const key = (code: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
    code,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });

  it.each([
    ["Control and the K key elsewhere", key("KeyK", { ctrlKey: true }), "linux", "CmdOrCtrl+K"],
    ["Command and the K key on macOS", key("KeyK", { metaKey: true }), "mac", "CmdOrCtrl+K"],
    ["the physical key, whatever it prints", key("Slash", { ctrlKey: true, shiftKey: true }), "windows", "CmdOrCtrl+Shift+Slash"],
    ["a digit", key("Digit3", { altKey: true }), "linux", "Alt+3"],
    ["a function key", key("F6"), "linux", "F6"],
  ] as const)("%s", (_name, event, os, text) => {
    const reading = readKeyEvent(event, os);
    expect(reading.kind === "chord" ? canonicalText(reading.chord) : reading.kind).toBe(text);
  });

  it.each([
    ["Control on macOS", key("KeyK", { ctrlKey: true }), "mac", "other-platform-modifier"],
    ["the Meta key elsewhere", key("KeyK", { metaKey: true }), "windows", "other-platform-modifier"],
    ["a modifier alone", key("ShiftLeft", { shiftKey: true }), "linux", "none"],
    ["a key without a name here", key("Numpad1", { ctrlKey: true }), "linux", "none"],
  ] as const)("no chord from %s", (_name, event, os, kind) => {
    expect(readKeyEvent(event, os).kind).toBe(kind);
  });

  it("shows and speaks chords in the system's words", () => {
    expect(chordChips(chord("CmdOrCtrl+Alt+Shift+Escape"), "mac")).toEqual(["⌘", "⌥", "⇧", "Esc"]);
    expect(chordChips(chord("CmdOrCtrl+Slash"), "windows")).toEqual(["Ctrl", "/"]);
    expect(chordChips(chord("Alt+ArrowLeft"), "linux")).toEqual(["Alt", "←"]);
    expect(spokenChord(chord("CmdOrCtrl+Alt+K"), "mac")).toBe("Command + Option + K");
    expect(spokenChord(chord("CmdOrCtrl+Shift+R"), "linux")).toBe("Control + Shift + R");
  });
});

describe("the keymap", () => {
  it("takes the catalogue's defaults for the current shell's actions", () => {
    expect(chordsOf(resolveKeymap(SHORTCUT_CATALOGUE, NO_OVERRIDES, DESKTOP_LINUX))).toEqual({
      "view.reload": "CmdOrCtrl+R",
      "view.force-reload": "CmdOrCtrl+Shift+R",
      "settings.shortcuts": "CmdOrCtrl+Slash",
      "app.omnibar": "CmdOrCtrl+K",
    });
    expect(chordsOf(resolveKeymap(SHORTCUT_CATALOGUE, NO_OVERRIDES, BROWSER_WINDOWS))).toEqual({
      "settings.shortcuts": "CmdOrCtrl+Slash",
    });
  });

  it("prefers a platform's own default over the one for all", () => {
    const action = { ...SHORTCUT_CATALOGUE[2]!, defaults: { all: "A", mac: "B" } };
    expect(defaultAccelerator(action, "mac")).toBe("B");
    expect(defaultAccelerator(action, "windows")).toBe("A");
    expect(defaultAccelerator({ ...action, defaults: { windows: "C" } }, "mac")).toBeNull();
  });

  it.each([
    {
      name: "an override takes a shell action's default: the override keeps it, the default goes",
      platform: DESKTOP_LINUX,
      stored: overrides("linux", { "settings.shortcuts": "CmdOrCtrl+R" }),
      chords: { "view.reload": null, "settings.shortcuts": "CmdOrCtrl+R" },
      warnings: { "view.reload": "conflict" },
      customized: ["settings.shortcuts"],
    },
    {
      name: "a reserved override in the browser keeps the default",
      platform: BROWSER_WINDOWS,
      stored: overrides("windows", { "settings.shortcuts": "F5" }),
      chords: { "settings.shortcuts": "CmdOrCtrl+Slash" },
      warnings: { "settings.shortcuts": "reserved" },
      customized: [],
    },
    {
      name: "an override without a modifier is invalid and keeps the default",
      platform: DESKTOP_LINUX,
      stored: overrides("linux", { "app.omnibar": "Shift+A" }),
      chords: { "app.omnibar": "CmdOrCtrl+K" },
      warnings: { "app.omnibar": "invalid" },
      customized: [],
    },
    {
      name: "unreadable text is invalid",
      platform: DESKTOP_LINUX,
      stored: overrides("linux", { "app.omnibar": "Hyper+K" }),
      chords: { "app.omnibar": "CmdOrCtrl+K" },
      warnings: { "app.omnibar": "invalid" },
      customized: [],
    },
    {
      name: "null clears the chord and counts as customized",
      platform: DESKTOP_LINUX,
      stored: overrides("linux", { "view.reload": null }),
      chords: { "view.reload": null, "view.force-reload": "CmdOrCtrl+Shift+R" },
      warnings: {},
      customized: ["view.reload"],
    },
    {
      name: "two overrides of one chord: the first in catalogue order keeps it",
      platform: DESKTOP_LINUX,
      stored: overrides("linux", { "app.omnibar": "Alt+F6", "settings.shortcuts": "Alt+F6" }),
      chords: { "settings.shortcuts": "Alt+F6", "app.omnibar": null },
      warnings: { "app.omnibar": "conflict" },
      customized: ["settings.shortcuts", "app.omnibar"],
    },
    {
      name: "another system's overrides are not this one's",
      platform: DESKTOP_MAC,
      stored: overrides("linux", { "app.omnibar": "Alt+F6" }),
      chords: { "app.omnibar": "CmdOrCtrl+K" },
      warnings: {},
      customized: [],
    },
    {
      name: "macOS reserves Command+H",
      platform: DESKTOP_MAC,
      stored: overrides("mac", { "app.omnibar": "CmdOrCtrl+H" }),
      chords: { "app.omnibar": "CmdOrCtrl+K" },
      warnings: { "app.omnibar": "reserved" },
      customized: [],
    },
  ])("$name", ({ platform, stored, chords, warnings, customized }) => {
    const keymap = resolveKeymap(SHORTCUT_CATALOGUE, stored, platform);
    expect(chordsOf(keymap)).toMatchObject(chords);
    expect(Object.fromEntries(keymap.warnings)).toEqual(warnings);
    expect([...keymap.customized]).toEqual(customized);
    for (const [text, id] of keymap.byChord) expect(canonicalText(keymap.byAction.get(id)!)).toBe(text);
  });
});

describe("changing a chord", () => {
  const keymap = resolveKeymap(SHORTCUT_CATALOGUE, NO_OVERRIDES, DESKTOP_LINUX);

  it.each([
    ["Shift+A lacks a modifier", "Shift+A", { reason: "needs-modifier" }],
    ["a reserved chord", "CmdOrCtrl+C", { reason: "reserved" }],
    ["another action's chord", "CmdOrCtrl+R", { reason: "conflict", otherActionId: "view.reload" }],
  ])("refuses %s", (_name, text, refusal) => {
    expect(applyOverride(NO_OVERRIDES, keymap, "settings.shortcuts", chord(text))).toEqual({ ok: false, refusal });
  });

  it.each([["F6"], ["Alt+F6"], ["CmdOrCtrl+Slash"], ["CmdOrCtrl+Alt+Shift+P"]])("accepts %s", (text) => {
    expect(applyOverride(NO_OVERRIDES, keymap, "settings.shortcuts", chord(text))).toEqual({
      ok: true,
      overrides: overrides("linux", { "settings.shortcuts": text }),
    });
  });

  it("always accepts no chord, and resets one action or all of this system's", () => {
    const cleared = applyOverride(overrides("mac", { "app.omnibar": "Alt+O" }), keymap, "view.reload", null);
    expect(cleared).toEqual({ ok: true, overrides: { version: 1, byOs: { mac: { "app.omnibar": "Alt+O" }, linux: { "view.reload": null } } } });
    if (!cleared.ok) return;
    expect(removeOverride(cleared.overrides, "linux", "view.reload").byOs.linux).toEqual({});
    expect(removeAllOverrides(cleared.overrides, "linux")).toEqual(overrides("mac", { "app.omnibar": "Alt+O" }));
  });

  it.each([
    ["a refused conflict", { reason: "conflict", otherActionId: "view.reload" } as const, DESKTOP_LINUX, "Already used by Reload."],
    ["a reserved chord in the desktop app", { reason: "reserved" } as const, DESKTOP_LINUX, "Reserved by Linux."],
    ["a reserved chord in a browser", { reason: "reserved" } as const, BROWSER_WINDOWS, "Reserved by Windows / your browser."],
    ["a missing modifier on macOS", { reason: "needs-modifier" } as const, DESKTOP_MAC, "Add ⌘, ⌥ or ⇧, or use a function key."],
    ["a missing modifier elsewhere", { reason: "needs-modifier" } as const, DESKTOP_LINUX, "Add Ctrl, Alt or Shift, or use a function key."],
  ])("explains %s", (_name, refusal, platform, text) => {
    expect(refusalText(refusal, platform, (id) => SHORTCUT_CATALOGUE.find((a) => a.id === id)!.label)).toBe(text);
  });
});

describe("stored overrides", () => {
  const storage = (text: string) => ({ getItem: (key: string) => (key === overridesKey("usr_1") ? text : null), setItem: () => undefined });
  it.each([
    ["version 2", JSON.stringify({ version: 2, byOs: { linux: { "app.omnibar": "Alt+O" } } })],
    ["broken JSON", "{"],
    ["a chord that is no text", JSON.stringify({ version: 1, byOs: { linux: { "app.omnibar": 5 } } })],
  ])("ignores %s", (_name, text) => {
    expect(readOverrides(storage(text), "usr_1")).toEqual(NO_OVERRIDES);
  });

  it("reads version 1", () => {
    const stored = overrides("linux", { "app.omnibar": "Alt+O", "view.reload": null });
    expect(readOverrides(storage(JSON.stringify(stored)), "usr_1")).toEqual(stored);
  });
});

describe("dispatch", () => {
  const keymap = resolveKeymap(SHORTCUT_CATALOGUE, overrides("linux", { "app.omnibar": "F6" }), DESKTOP_LINUX);
  const context: DispatchContext = { keymap, actions: SHORTCUT_CATALOGUE, suspended: false, callActive: false };
  const input = { tagName: "INPUT" } as unknown as EventTarget;
  const body = { tagName: "BODY" } as unknown as EventTarget;
  const event = (code: string, mods: Partial<KeyDownLike> = {}): KeyDownLike => ({
    code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, repeat: false, isComposing: false, target: body, ...mods,
  });
  const outcome = (e: KeyDownLike, over: Partial<DispatchContext> = {}) => {
    const decision = dispatchDecision(e, { ...context, ...over });
    return decision.kind === "ignore" ? "ignore" : `${decision.action.id}${decision.run ? " runs" : " prevented only"}`;
  };

  it.each([
    ["a bound chord runs its action", event("Slash", { ctrlKey: true }), {}, "settings.shortcuts runs"],
    ["an unbound chord", event("KeyJ", { ctrlKey: true }), {}, "ignore"],
    ["a repeat", event("Slash", { ctrlKey: true, repeat: true }), {}, "ignore"],
    ["composition input", event("Slash", { ctrlKey: true, isComposing: true }), {}, "ignore"],
    ["while suspended", event("Slash", { ctrlKey: true }), { suspended: true }, "ignore"],
    ["F6 in a text field is the field's", event("F6", { target: input }), {}, "ignore"],
    ["F6 elsewhere", event("F6"), {}, "app.omnibar runs"],
    ["a shell action does nothing in the page", event("KeyR", { ctrlKey: true, shiftKey: true }), {}, "view.force-reload prevented only"],
    ["a call-settled action during a call", event("KeyR", { ctrlKey: true }), { callActive: true }, "view.reload prevented only"],
    ["the Meta key on Linux", event("Slash", { metaKey: true }), {}, "ignore"],
  ])("%s", (_name, e, over, expected) => {
    expect(outcome(e, over)).toBe(expected);
  });

  it("a guarded spa action waits for the call to settle", () => {
    const guarded = SHORTCUT_CATALOGUE.map((a) => (a.id === "app.omnibar" ? { ...a, guard: "call-settled" as const } : a));
    expect(outcome(event("F6"), { actions: guarded, callActive: true })).toBe("app.omnibar prevented only");
    expect(outcome(event("F6"), { actions: guarded, callActive: false })).toBe("app.omnibar runs");
  });
});

describe("recording", () => {
  const step = (code: string, mods: Record<string, boolean> = {}, os: ShellPlatform["os"] = "linux") =>
    recordingStep({ code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods }, os);

  it.each([
    ["Escape cancels", step("Escape"), { kind: "cancel" }],
    ["Backspace clears", step("Backspace"), { kind: "clear" }],
    ["a modifier alone waits", step("ControlLeft", { ctrlKey: true }), { kind: "wait" }],
    ["Control on macOS", step("KeyK", { ctrlKey: true }, "mac"), { kind: "message", text: "Use ⌘, ⌥ or ⇧ (Control is not supported on macOS)." }],
    ["the Meta key elsewhere", step("KeyK", { metaKey: true }), { kind: "message", text: "Use Ctrl, Alt or Shift." }],
    ["Shift+Escape is a chord to offer", step("Escape", { shiftKey: true }), { kind: "offer", chord: chord("Shift+Escape") }],
    ["a chord is offered", step("KeyK", { ctrlKey: true, altKey: true }), { kind: "offer", chord: chord("CmdOrCtrl+Alt+K") }],
  ])("%s", (_name, got, expected) => {
    expect(got).toEqual(expected);
  });
});

describe("the shell's bindings", () => {
  const sent = () => {
    const calls: unknown[] = [];
    const bindings = new ShellBindings(SHORTCUT_CATALOGUE, async (b) => calls.push(b), { warn: vi.fn() });
    return { calls, bindings };
  };
  const reloadTo = (accelerator: string | null) => [
    { id: "view.reload", accelerator },
    { id: "view.force-reload", accelerator: "CmdOrCtrl+Shift+R" },
  ];

  it("sends the resolved chords when they change, nulls while recording, the previous ones after, the defaults at the end", async () => {
    const { calls, bindings } = sent();
    const initial = resolveKeymap(SHORTCUT_CATALOGUE, NO_OVERRIDES, DESKTOP_LINUX);
    bindings.update(initial);
    bindings.update(resolveKeymap(SHORTCUT_CATALOGUE, NO_OVERRIDES, DESKTOP_LINUX));
    expect(calls).toEqual([reloadTo("CmdOrCtrl+R")]);

    bindings.beginRecording();
    expect(calls.at(-1)).toEqual([
      { id: "view.reload", accelerator: null },
      { id: "view.force-reload", accelerator: null },
    ]);
    bindings.endRecording();
    await Promise.resolve();
    expect(calls.at(-1)).toEqual(reloadTo("CmdOrCtrl+R"));

    // A recording that changed the keymap: the new chords go once, not the old ones first.
    bindings.beginRecording();
    bindings.endRecording();
    bindings.update(resolveKeymap(SHORTCUT_CATALOGUE, overrides("linux", { "view.reload": null }), DESKTOP_LINUX));
    await Promise.resolve();
    expect(calls.slice(-2)).toEqual([
      [{ id: "view.reload", accelerator: null }, { id: "view.force-reload", accelerator: null }],
      reloadTo(null),
    ]);

    bindings.update(resolveKeymap(SHORTCUT_CATALOGUE, overrides("linux", { "view.reload": "Alt+F5" }), DESKTOP_LINUX));
    expect(calls.at(-1)).toEqual(reloadTo("Alt+F5"));
    // A spa action's chord changes the keymap's text too, and the same bindings go again.
    bindings.update(resolveKeymap(SHORTCUT_CATALOGUE, overrides("linux", { "view.reload": "Alt+F5", "app.omnibar": "Alt+O" }), DESKTOP_LINUX));
    expect(calls).toHaveLength(7);
    bindings.dispose();
    expect(calls.at(-1)).toEqual(reloadTo("CmdOrCtrl+R"));
  });

  it("sends nothing outside the desktop shell", () => {
    const { calls, bindings } = sent();
    bindings.update(resolveKeymap(SHORTCUT_CATALOGUE, NO_OVERRIDES, BROWSER_WINDOWS));
    bindings.beginRecording();
    bindings.endRecording();
    bindings.dispose();
    expect(calls).toEqual([]);
  });

  it("logs a refusal and does not retry", async () => {
    const warn = vi.fn();
    const send = vi.fn().mockRejectedValue("unknown shortcut id 'view.reload'");
    new ShellBindings(SHORTCUT_CATALOGUE, send, { warn }).update(resolveKeymap(SHORTCUT_CATALOGUE, NO_OVERRIDES, DESKTOP_LINUX));
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("[shortcuts] apply_shortcut_bindings failed", "unknown shortcut id 'view.reload'"));
    expect(send).toHaveBeenCalledTimes(1);
  });
});

// The desktop shell compiles in its own copy of the catalogue; both must name the same actions.
const SHELL_CATALOGUE = new URL("../../../../../desktop-app/shell/shortcuts.defaults.json", import.meta.url);
describe.skipIf(!existsSync(SHELL_CATALOGUE))("the shell's catalogue", () => {
  it("has the same actions, labels, owners, shells, defaults, guards and menu places", () => {
    const shell = JSON.parse(readFileSync(SHELL_CATALOGUE, "utf8")) as { actions: Record<string, unknown>[] };
    const ours = SHORTCUT_CATALOGUE.map(({ id, label, owner, shells, defaults, guard, menu }) => ({
      id, label, owner, shells, defaults: defaults ?? null, guard: guard ?? null, menu: menu ?? null,
    }));
    expect(shell.actions).toEqual(ours);
  });
});
