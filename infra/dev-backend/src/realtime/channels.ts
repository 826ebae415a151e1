// Who may subscribe to which channel. A channel is a kind and an id joined by ":".

export interface RealtimeIdentity {
  userId: string;
  tenantId: string;
  roles: readonly string[];
}

export type ChannelKind = "company" | "user" | "supervisor";

const SUPERVISING_ROLES = new Set(["owner", "admin", "supervisor"]);

export function parseChannel(channel: string): { kind: ChannelKind; id: string } | null {
  const colon = channel.indexOf(":");
  if (colon <= 0) return null;
  const kind = channel.slice(0, colon);
  const id = channel.slice(colon + 1);
  if (id.length === 0) return null;
  if (kind !== "company" && kind !== "user" && kind !== "supervisor") return null;
  return { kind, id };
}

/** "unknown" for a name outside the three kinds, "denied" for another user's or workspace's. */
export function channelAccess(identity: RealtimeIdentity, channel: string): "allowed" | "denied" | "unknown" {
  const parsed = parseChannel(channel);
  if (!parsed) return "unknown";
  switch (parsed.kind) {
    case "company":
      return parsed.id === identity.tenantId ? "allowed" : "denied";
    case "user":
      return parsed.id === identity.userId ? "allowed" : "denied";
    case "supervisor":
      return parsed.id === identity.tenantId && identity.roles.some((role) => SUPERVISING_ROLES.has(role.toLowerCase()))
        ? "allowed"
        : "denied";
  }
}
