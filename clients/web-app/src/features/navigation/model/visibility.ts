import { gatePasses } from "@/shared/access/gates";
import type { Permissions } from "@/contracts/access/permissions";
import type { PlanValues } from "@/shared/access/plan";
import { NAV_ENTRIES, type NavEntry } from "./registry";

export interface Reach {
  plan: PlanValues;
  permissions: Permissions;
}

export function gateOpen(entry: Pick<NavEntry, "gate" | "mustBeOn">, reach: Reach): boolean {
  return gatePasses(entry.gate, reach.plan, reach.permissions, { mustBeOn: entry.mustBeOn });
}

export function permitted(entry: Pick<NavEntry, "permission">, reach: Reach): boolean {
  return !entry.permission || reach.permissions.has(entry.permission);
}

// What the user may open: gate and permission both pass.
export function entryVisible(entry: NavEntry, reach: Reach): boolean {
  return gateOpen(entry, reach) && permitted(entry, reach);
}

export function visibleEntries(reach: Reach): NavEntry[] {
  return NAV_ENTRIES.filter((entry) => entryVisible(entry, reach));
}

// How a route answers for the user: shown, "You don't have access", or sent back to Phone.
export type RouteAccess = "allowed" | "no-access" | "redirect-phone";

export function routeAccess(guard: Pick<NavEntry, "gate" | "mustBeOn" | "permission">, reach: Reach): RouteAccess {
  if (!permitted(guard, reach)) return "redirect-phone";
  if (!gateOpen(guard, reach)) return "no-access";
  return "allowed";
}

export function noAccessText(gate: string | undefined): string {
  return gate === "messaging"
    ? "Texting isn't enabled for this workspace."
    : "This page isn't available for your workspace or device.";
}
