import type { AgentStatusValue } from "@/contracts/api/callcenter.schemas";

export const STATUS_LABELS: Record<AgentStatusValue, string> = {
  available: "Available",
  away: "Away",
  offline: "Offline",
};

// The key under which a dismissed reminder of this status is remembered.
export function dismissedKey(userId: string, since: string): string {
  return `velmara.agentStatus.dismissed.${userId}.${since}`;
}
