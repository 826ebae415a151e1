import type { Permission } from "@/contracts/access/permissions";

export interface SettingsPage {
  id: string;
  label: string;
  path: string;
  gate?: string;
  permission?: Permission;
  comingSoon?: boolean;
}

// The settings pages, in order.
export const SETTINGS_PAGES: readonly SettingsPage[] = [
  { id: "account", label: "Account", path: "/settings/account" },
  { id: "numbers", label: "Phone numbers", path: "/settings/numbers" },
  { id: "call-handling", label: "Call handling", path: "/settings/call-handling", gate: "callHandling" },
  { id: "call-audio", label: "Call audio", path: "/settings/call-audio" },
  { id: "click-to-dial", label: "Click to dial", path: "/settings/click-to-dial" },
  { id: "sms", label: "SMS", path: "/settings/sms", gate: "messaging" },
  { id: "notifications", label: "Notifications", path: "/settings/notifications", gate: "preview", comingSoon: true },
  { id: "shortcuts", label: "Keyboard shortcuts", path: "/settings/shortcuts", gate: "keyboard-shortcuts" },
  { id: "connected-apps", label: "Connected apps", path: "/settings/connected-apps" },
  { id: "disposition-tags", label: "Disposition tags", path: "/settings/disposition-tags", permission: "workspace:admin" },
];
