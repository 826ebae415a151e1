import type { Permissions } from "@/contracts/access/permissions";
import { NAV_ENTRIES, type NavGroup } from "./registry";

export const COMING_SOON_TITLE = "Coming soon";
export const WORKSPACE_COMING_SOON = "Workspace tools for this area will appear here.";
export const ADMIN_COMING_SOON = "Admin controls for this area will appear here.";
export const FOR_ADMINISTRATORS_TITLE = "Managed by your administrators";

// The permissions that open a working administration screen, by its permission or its "perm:" gate.
const ADMINISTRATION_PERMISSIONS: readonly string[] = NAV_ENTRIES.filter((e) => e.group === "admin" && !e.comingSoon).flatMap(
  (e) => [e.permission, e.gate?.startsWith("perm:") ? e.gate.slice("perm:".length) : undefined].filter((p): p is string => Boolean(p)),
);

// Someone who may open no administration screen (an agent) administers nothing.
export function administersSomething(permissions: Permissions): boolean {
  return ADMINISTRATION_PERMISSIONS.some((permission) => permissions.has(permission));
}

export interface PlaceholderWords {
  title: string;
  text: string;
}

// What an area that does not exist yet says. An administration area promises its controls only to
// those who administer; anyone else is told the area is not theirs, with nothing to press.
export function placeholderWords(label: string, group: NavGroup, administers: boolean): PlaceholderWords {
  if (group === "workspace") return { title: COMING_SOON_TITLE, text: WORKSPACE_COMING_SOON };
  if (administers) return { title: COMING_SOON_TITLE, text: ADMIN_COMING_SOON };
  return { title: FOR_ADMINISTRATORS_TITLE, text: `${label} is for your workspace's administrators. There's nothing here for you to change.` };
}
