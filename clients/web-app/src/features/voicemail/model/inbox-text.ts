import type { CallSessionDetail, Followup } from "@/contracts/api/call-details.schemas";
import { isolated } from "@/shared/text/outside-text";

// How a shared box's call reads, and what the user may do with it.

export function followupText(followup: Followup | null, userId: string): string {
  if (!followup) return "";
  switch (followup.state) {
    case "open":
      return "Open";
    case "claimed":
      return followup.claimedBy?.id === userId ? "Claimed by you" : `Claimed by ${followup.claimedBy ? isolated(followup.claimedBy.name) : "a teammate"}`;
    case "handled":
      return followup.handledBy?.id === userId ? "Handled by you" : `Handled by ${followup.handledBy ? isolated(followup.handledBy.name) : "a teammate"}`;
  }
}

export interface FollowupActions {
  claim: boolean;
  markHandled: boolean;
}

/** Claim an open call; mark handled one that is open or that the user claimed. */
export function followupActions(followup: Followup | null, userId: string): FollowupActions {
  if (!followup || followup.state === "handled") return { claim: false, markHandled: false };
  const mine = followup.state === "claimed" && followup.claimedBy?.id === userId;
  return { claim: followup.state === "open", markHandled: followup.state === "open" || mine };
}

export function callerNumber(call: CallSessionDetail): string {
  return (call.direction === "inbound" ? call.callerNumber : call.calleeNumber) ?? "";
}
