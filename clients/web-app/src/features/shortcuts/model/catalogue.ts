import type { ShellPlatform } from "@/shared/platform/shell-platform";

// The keyboard actions the product knows. The desktop shell carries the same four ids, labels,
// owners, shells, defaults, guards and menu places in its compiled-in catalogue
// (clients/desktop-app/shell/shortcuts.defaults.json); this copy adds what the settings page shows.

export type ShortcutOwner = "shell" | "spa";
export type ShortcutShell = ShellPlatform["shell"];
export type ShortcutGroup = "app" | "navigation";
export type ShortcutOs = ShellPlatform["os"];

export interface ShortcutDefaults {
  all?: string;
  mac?: string;
  windows?: string;
  linux?: string;
}

export interface ShortcutAction {
  id: string;
  label: string;
  description: string;
  group: ShortcutGroup;
  owner: ShortcutOwner;
  shells: readonly ShortcutShell[];
  defaults?: ShortcutDefaults;
  guard?: "call-settled";
  menu?: { submenu: "view"; order: number };
}

export const SHORTCUT_CATALOGUE: readonly ShortcutAction[] = [
  {
    id: "view.reload",
    label: "Reload",
    description: "Reload the app in place. Disabled while a call is live.",
    group: "app",
    owner: "shell",
    shells: ["desktop"],
    defaults: { all: "CmdOrCtrl+R" },
    guard: "call-settled",
    menu: { submenu: "view", order: 0 },
  },
  {
    id: "view.force-reload",
    label: "Force Reload",
    description: "Reload even during a call — drops the call.",
    group: "app",
    owner: "shell",
    shells: ["desktop"],
    defaults: { all: "CmdOrCtrl+Shift+R" },
    menu: { submenu: "view", order: 1 },
  },
  {
    id: "settings.shortcuts",
    label: "Open keyboard shortcuts",
    description: "Show and change your shortcuts.",
    group: "navigation",
    owner: "spa",
    shells: ["desktop", "browser"],
    defaults: { all: "CmdOrCtrl+Slash" },
  },
  {
    id: "app.omnibar",
    label: "Open search",
    description: "Search contacts and pages, or run a quick action.",
    group: "navigation",
    owner: "spa",
    shells: ["desktop"],
    defaults: { all: "CmdOrCtrl+K" },
  },
];

export const GROUP_LABELS: Record<ShortcutGroup, string> = { app: "App", navigation: "Navigation" };

// The platform's own default wins over the one for all.
export function defaultAccelerator(action: ShortcutAction, os: ShortcutOs): string | null {
  return action.defaults?.[os] ?? action.defaults?.all ?? null;
}

export function actionsForShell(catalogue: readonly ShortcutAction[], shell: ShortcutShell): ShortcutAction[] {
  return catalogue.filter((action) => action.shells.includes(shell));
}

// The actions whose chords the desktop shell's menu carries, in catalogue order.
export function shellBoundActions(catalogue: readonly ShortcutAction[]): ShortcutAction[] {
  return catalogue.filter((action) => action.owner === "shell" && action.shells.includes("desktop"));
}
