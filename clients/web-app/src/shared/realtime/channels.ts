// The three channels of a signed-in user.

export type ChannelKind = "company" | "user" | "supervisor";

export interface RealtimeIdentity {
  userId: string;
  tenantId: string;
}

export function channelName(kind: ChannelKind, identity: RealtimeIdentity): string {
  return kind === "user" ? `user:${identity.userId}` : `${kind}:${identity.tenantId}`;
}

export function channelKind(channel: string): ChannelKind | null {
  const kind = channel.slice(0, channel.indexOf(":"));
  return kind === "company" || kind === "user" || kind === "supervisor" ? kind : null;
}

/** The company channel always; the supervisor channel takes the user channel's place in the live board's supervisor view. */
export function wantedChannels(supervisorView: boolean): ChannelKind[] {
  return supervisorView ? ["company", "supervisor"] : ["company", "user"];
}
