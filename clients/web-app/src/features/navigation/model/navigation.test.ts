import { describe, expect, it } from "vitest";
import { ALL_PERMISSIONS, permissionsFor } from "@/contracts/access/permissions";
import { derivePlan } from "@/shared/access/plan";
import { administersSomething, placeholderWords } from "./placeholders";
import { NAV_ENTRIES, entryForPath } from "./registry";
import { noAccessText, routeAccess, visibleEntries } from "./visibility";

const ALL_ON = {
  messaging: true, preview: true, callHandling: true, callTransfer: true, callcenter: true, callcenterIvr: true, inbox: true,
};

function visible(roles: string[], features: Record<string, unknown>) {
  const plan = derivePlan({ kind: "loaded", features }).values;
  return visibleEntries({ plan, permissions: permissionsFor(roles) }).map((e) => e.id);
}

describe("navigation registry", () => {
  it("lists the entries in order, workspace group first", () => {
    expect(NAV_ENTRIES.map((e) => e.id)).toEqual([
      "phone", "contacts", "messages", "queue", "live", "campaigns", "inbox", "settings",
      "numbers-devices", "texting", "menus", "queues", "people", "numbers", "disposition-sets", "wrapup-forms",
      "open-wrapups", "reports-analytics", "recordings", "integrations", "recording-compliance", "locations",
      "audit-log", "ai-insights", "admin-notifications",
    ]);
    expect(NAV_ENTRIES.slice(0, 8).every((e) => e.group === "workspace")).toBe(true);
    expect(NAV_ENTRIES.slice(8).every((e) => e.group === "admin")).toBe(true);
  });

  it.each([
    ["owner, everything on", ["owner"], ALL_ON, NAV_ENTRIES.map((e) => e.id)],
    ["supervisor, everything on", ["supervisor"], ALL_ON,
      ["phone", "contacts", "messages", "queue", "live", "campaigns", "inbox", "settings", "open-wrapups", "reports-analytics", "recordings",
        "integrations", "recording-compliance", "locations", "audit-log", "ai-insights", "admin-notifications"]],
    ["agent, everything on", ["agent"], ALL_ON,
      ["phone", "contacts", "messages", "queue", "campaigns", "inbox", "settings", "reports-analytics", "integrations",
        "recording-compliance", "locations", "audit-log", "ai-insights", "admin-notifications"]],
    ["agent, nothing answered", ["agent"], {}, ["phone", "contacts", "messages", "campaigns", "settings", "reports-analytics",
      "integrations", "recording-compliance", "locations", "audit-log", "ai-insights", "admin-notifications"]],
    ["owner, everything off", ["owner"], { messaging: false, preview: false }, ["phone", "contacts", "settings", "people"]],
  ])("%s", (_name, roles, features, ids) => {
    expect(visible(roles, features)).toEqual(ids);
  });

  it.each([
    ["/phone", "phone"],
    ["/contacts/ct_1/edit", "contacts"],
    ["/admin/numbers-devices", "numbers-devices"],
    ["/admin/numbers/n1", "numbers"],
    ["/live/tv", "live"],
    ["/settings/account", "settings"],
    ["/nowhere", "phone"],
  ])("%s belongs to %s", (path, id) => {
    expect(entryForPath(path).id).toBe(id);
  });

  it.each([
    ["agent at /live (no live:read)", ["agent"], ALL_ON, "live", "redirect-phone"],
    ["supervisor at /live", ["supervisor"], ALL_ON, "live", "allowed"],
    ["supervisor at /live without the call centre", ["supervisor"], { ...ALL_ON, callcenter: false }, "live", "no-access"],
    ["owner at /messages without texting", ["owner"], { messaging: false }, "messages", "no-access"],
    ["owner at /admin/people", ["owner"], {}, "people", "allowed"],
    ["agent at /admin/people", ["agent"], {}, "people", "no-access"],
  ])("%s", (_name, roles, features, id, access) => {
    const entry = NAV_ENTRIES.find((e) => e.id === id);
    if (!entry) throw new Error(id);
    const plan = derivePlan({ kind: "loaded", features }).values;
    expect(routeAccess(entry, { plan, permissions: permissionsFor(roles) })).toBe(access);
  });

  it("words the no-access page by gate", () => {
    expect(noAccessText("messaging")).toBe("Texting isn't enabled for this workspace.");
    expect(noAccessText("callcenter")).toBe("This page isn't available for your workspace or device.");
  });

  it.each([
    ["owner", ["owner"], "Audit Log", "admin", "Coming soon", "Admin controls for this area will appear here."],
    ["supervisor", ["supervisor"], "Reports & Analytics", "admin", "Coming soon", "Admin controls for this area will appear here."],
    ["admin", ["admin"], "Locations", "admin", "Coming soon", "Admin controls for this area will appear here."],
    ["agent", ["agent"], "Audit Log", "admin", "Managed by your administrators",
      "Audit Log is for your workspace's administrators. There's nothing here for you to change."],
    ["member without a role", [], "AI/Insights", "admin", "Managed by your administrators",
      "AI/Insights is for your workspace's administrators. There's nothing here for you to change."],
    ["agent", ["agent"], "Campaigns", "workspace", "Coming soon", "Workspace tools for this area will appear here."],
    ["owner", ["owner"], "Notifications", "workspace", "Coming soon", "Workspace tools for this area will appear here."],
  ] as const)("words the %s's placeholder %s", (_who, roles, label, group, title, text) => {
    expect(placeholderWords(label, group, administersSomething(permissionsFor([...roles])))).toEqual({ title, text });
  });

  it("words placeholders for an administrator while no session limits the permissions", () => {
    expect(administersSomething(ALL_PERMISSIONS)).toBe(true);
  });
});
