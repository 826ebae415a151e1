import type { Scope } from "@/contracts/api/connected-apps.schemas";

// What each permission lets a connected app do, as the consent page and the list say it.
export const SCOPE_LABELS: Record<Scope, string> = {
  "account:read": "See your account",
  "calls:read": "See your recent calls",
  "contacts:read": "See your contacts",
  "contacts:write": "Create and update contacts",
  "app:control": "Navigate your app and prepare calls",
};
