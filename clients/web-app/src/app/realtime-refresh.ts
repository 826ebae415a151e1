import type { QueryClient } from "@tanstack/react-query";
import { readAgain } from "@/shared/api/read-again";
import { callDetailKeys } from "@/shared/calls/call-details-api";
import { callSessionKeys } from "@/shared/calls/call-sessions";
import { messageKeys } from "@/features/messages/api/messages-api";
import type { RealtimeIdentity } from "@/shared/realtime/channels";
import type { RefreshTarget } from "@/shared/realtime/refresh-map";
import { textingKeys } from "@/features/texting/api/texting-api";

// After the real-time connection was lost, every query is read again: some changes (a contact
// renamed, for one) have no publication, and any publication sent meanwhile is gone.
export function refreshAfterReconnect(queryClient: QueryClient): void {
  void readAgain(queryClient);
}

// What each real-time refresh target reads again: the queries of the areas that show that data,
// through their own key factories. A read under way is never cancelled for it (a "Load more" page
// would be lost), only followed by another. Targets whose areas keep no query here (the live board
// schedules its own reads) are heard through useRealtimeEvents.
export function refreshTarget(queryClient: QueryClient, target: RefreshTarget, identity: RealtimeIdentity): void {
  const { tenantId, userId } = identity;
  switch (target) {
    case "recents":
      void readAgain(queryClient, { queryKey: callSessionKeys.recents(tenantId, userId) });
      return;
    case "call-details":
      void readAgain(queryClient, { queryKey: callSessionKeys.details(tenantId, userId) });
      void readAgain(queryClient, { queryKey: callDetailKeys.inbox(tenantId, userId) });
      return;
    case "texting-registrations":
      void readAgain(queryClient, { queryKey: textingKeys.all(tenantId) });
      return;
    case "conversations":
      void readAgain(queryClient, { queryKey: messageKeys.conversations(tenantId) });
      return;
    case "conversation-thread":
      void readAgain(queryClient, { queryKey: messageKeys.threads(tenantId) });
      return;
    case "wrap-ups":
    case "live-board":
      return;
  }
}
