import type { Member, MemberRole } from "@/contracts/api/members.schemas";

export const ROLE_LABELS: Record<MemberRole, string> = {
  owner: "Owner",
  admin: "Admin",
  supervisor: "Supervisor",
  agent: "Agent",
};

// The member's role as one word; a role this app doesn't know is shown as it is.
export function roleText(roles: readonly string[]): string {
  const known = (["owner", "admin", "supervisor", "agent"] as const).find((r) => roles.map((x) => x.toLowerCase()).includes(r));
  return known ? ROLE_LABELS[known] : (roles[0] ?? "Member");
}

export function primaryRole(roles: readonly string[]): MemberRole {
  const lower = roles.map((r) => r.toLowerCase());
  return (["owner", "admin", "supervisor", "agent"] as const).find((r) => lower.includes(r)) ?? "agent";
}

export function lineText(member: Pick<Member, "line">, format: (e164: string) => string): string {
  if (!member.line) return "No line";
  if (member.line.numbers.length === 0) return "Line without a number";
  return member.line.numbers.map((n) => format(n.e164)).join(", ");
}

// Members first by whether they are the primary owner, then by name.
export function sortMembers(members: readonly Member[]): Member[] {
  return [...members].sort((a, b) => Number(b.primaryOwner) - Number(a.primaryOwner) || a.name.localeCompare(b.name));
}
