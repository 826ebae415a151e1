import type { Gate } from "@/shared/access/gates";
import type { Permission } from "@/contracts/access/permissions";

export type NavGroup = "workspace" | "admin";

export interface NavEntry {
  id: string;
  label: string;
  path: string;
  gate?: Gate;
  permission?: Permission;
  mustBeOn?: boolean;
  position: "primary" | "secondary";
  group: NavGroup;
  // The entries of the mobile tab bar; the rest form its "more" list.
  core: boolean;
  // Shows "Coming soon" until the area exists.
  comingSoon?: boolean;
}

type EntryInput = Omit<NavEntry, "position" | "group" | "core"> & { position?: NavEntry["position"] };

function workspace(entry: EntryInput, core: boolean): NavEntry {
  return { position: "primary", ...entry, group: "workspace", core };
}

function admin(entry: EntryInput): NavEntry {
  return { position: "primary", ...entry, group: "admin", core: false };
}

// Every navigation entry, in order: the workspace group, then the admin group.
export const NAV_ENTRIES: readonly NavEntry[] = [
  workspace({ id: "phone", label: "Phone", path: "/phone" }, true),
  workspace({ id: "contacts", label: "Contacts", path: "/contacts" }, true),
  workspace({ id: "messages", label: "Messages", path: "/messages", gate: "messaging" }, true),
  workspace({ id: "queue", label: "Queue", path: "/queue", gate: "callcenter", permission: "queues:read" }, true),
  workspace({ id: "live", label: "Live", path: "/live", gate: "callcenter", permission: "live:read" }, false),
  workspace({ id: "campaigns", label: "Campaigns", path: "/campaigns", gate: "preview", comingSoon: true }, false),
  workspace({ id: "inbox", label: "Voicemail & Missed", path: "/voicemail", gate: "inbox" }, false),
  workspace({ id: "settings", label: "Settings", path: "/settings", position: "secondary" }, false),
  admin({ id: "numbers-devices", label: "Numbers & Devices", path: "/admin/numbers-devices", gate: "preview", permission: "workspace:admin" }),
  admin({ id: "texting", label: "Texting", path: "/admin/texting", gate: "messaging", permission: "workspace:admin" }),
  admin({ id: "menus", label: "Phone menus", path: "/admin/menus", gate: "callcenterIvr", permission: "workspace:admin" }),
  admin({ id: "queues", label: "Queues", path: "/admin/queues", gate: "callcenter", mustBeOn: true, permission: "callcenter:write" }),
  admin({ id: "people", label: "People", path: "/admin/people", gate: "perm:members:read" }),
  admin({ id: "numbers", label: "Numbers", path: "/admin/numbers", gate: "callHandling", permission: "workspace:admin" }),
  admin({ id: "disposition-sets", label: "Disposition sets", path: "/admin/disposition-sets", gate: "callcenter", mustBeOn: true, permission: "callcenter:write" }),
  admin({ id: "wrapup-forms", label: "Wrap-up forms", path: "/admin/wrapup-forms", gate: "callcenter", mustBeOn: true, permission: "callcenter:write" }),
  admin({ id: "open-wrapups", label: "Open wrap-ups", path: "/admin/open-wrapups", gate: "callcenter", mustBeOn: true, permission: "agent-status:manage" }),
  admin({ id: "reports-analytics", label: "Reports & Analytics", path: "/admin/reports-analytics", gate: "preview", comingSoon: true }),
  admin({ id: "recordings", label: "Recordings", path: "/admin/recordings", gate: "callcenter", permission: "team-calls:read" }),
  admin({ id: "integrations", label: "Integrations", path: "/admin/integrations", gate: "preview", comingSoon: true }),
  admin({ id: "recording-compliance", label: "Recording & Compliance", path: "/admin/recording-compliance", gate: "preview", comingSoon: true }),
  admin({ id: "locations", label: "Locations", path: "/admin/locations", gate: "preview", comingSoon: true }),
  admin({ id: "audit-log", label: "Audit Log", path: "/admin/audit-log", gate: "preview", comingSoon: true }),
  admin({ id: "ai-insights", label: "AI/Insights", path: "/admin/ai-insights", gate: "preview", comingSoon: true }),
  admin({ id: "admin-notifications", label: "Admin Notifications", path: "/admin/notifications", gate: "preview", position: "secondary", comingSoon: true }),
];

export const DEFAULT_ENTRY = NAV_ENTRIES[0] as NavEntry;

// The entry a path is under: the longest registry path that is the path or a prefix of it.
export function matchEntry(pathname: string): NavEntry | null {
  let best: NavEntry | null = null;
  for (const entry of NAV_ENTRIES) {
    if (pathname === entry.path || pathname.startsWith(`${entry.path}/`)) {
      if (!best || entry.path.length > best.path.length) best = entry;
    }
  }
  return best;
}

// The entry a path belongs to; a path that matches none belongs to Phone.
export function entryForPath(pathname: string): NavEntry {
  return matchEntry(pathname) ?? DEFAULT_ENTRY;
}
