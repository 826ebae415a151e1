// What each role may do. Roles are compared in lower case; without a session every permission
// counts as held (nothing is gated before sign-in).
export const PERMISSIONS = [
  "members:read",
  "members:write",
  "workspace:admin",
  "agent-status:write",
  "agent-status:manage",
  "queues:read",
  "live:read",
  "calls:monitor",
  "team-calls:read",
  "reports:read",
  "callcenter:write",
  "event-subscriptions:manage",
  "external-references:write",
] as const;
export type Permission = (typeof PERMISSIONS)[number];

const ADMIN: readonly Permission[] = PERMISSIONS;
const SUPERVISOR: readonly Permission[] = [
  "queues:read",
  "agent-status:write",
  "agent-status:manage",
  "live:read",
  "calls:monitor",
  "team-calls:read",
  "reports:read",
];
const MEMBER: readonly Permission[] = ["queues:read", "agent-status:write"];

export interface Permissions {
  has(permission: string): boolean;
}

export function permissionsForRoles(roles: readonly string[]): Permissions {
  const held = new Set<string>(MEMBER);
  for (const role of roles.map((r) => r.toLowerCase())) {
    if (role === "owner" || role === "admin") ADMIN.forEach((p) => held.add(p));
    else if (role === "supervisor") SUPERVISOR.forEach((p) => held.add(p));
  }
  return { has: (permission) => held.has(permission) };
}

export const ALL_PERMISSIONS: Permissions = { has: () => true };

export function permissionsFor(roles: readonly string[] | null): Permissions {
  return roles === null ? ALL_PERMISSIONS : permissionsForRoles(roles);
}
