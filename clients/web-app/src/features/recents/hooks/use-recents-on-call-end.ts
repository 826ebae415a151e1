import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useRef } from "react";
import { callSessionKeys } from "@/shared/calls/call-sessions";
import { useSessionState } from "@/shared/session/session-context";
import { RecentsOnCallEnd, type CallRecordForRecents } from "../model/call-end-refresh";
import { addLocalRecent } from "./use-local-recents";

/** Takes every call record of the telephony adapter: an ended call shows in the recent calls. */
export function useRecentsOnCallEnd(): (call: CallRecordForRecents) => void {
  const queryClient = useQueryClient();
  const { session } = useSessionState();
  const workspaceId = session?.user.tenantId ?? null;
  const userId = session?.user.id ?? null;
  const tracker = useRef<RecentsOnCallEnd | null>(null);

  useEffect(() => {
    if (!workspaceId || !userId) return;
    const current = new RecentsOnCallEnd({
      refresh: () => void queryClient.invalidateQueries({ queryKey: callSessionKeys.recents(workspaceId, userId) }),
      remember: (entry) => addLocalRecent(workspaceId, userId, entry),
    });
    tracker.current = current;
    return () => {
      current.stop();
      if (tracker.current === current) tracker.current = null;
    };
  }, [queryClient, workspaceId, userId]);

  return useCallback((call: CallRecordForRecents) => tracker.current?.callChanged(call), []);
}
