import { useCallback, useEffect } from "react";
import { useSessionStore } from "@/shared/session/session-context";
import type { TelephonyCallState } from "@/phone/telephony/types";
import { useCallReporter } from "@/features/call-reports/hooks/call-reporter-provider";
import { useHeldCallRecords } from "@/features/monitoring/hooks/monitoring-provider";
import { useRecentsOnCallEnd } from "@/features/recents/hooks/use-recents-on-call-end";
import { useTelephony } from "@/phone/telephony/telephony-context";

// Hands every call record of the telephony adapter to the call reporter (with the caller number
// in use) and to the recent calls, through the monitoring's hold: a supervisor's listening legs
// are never reported, and inbound records wait while a listen request is pending. A call belongs
// to the user whose line placed or took it: the end of a call whose owner is no longer signed in
// is stored for them alone, and shows in nobody else's calls. Callers refused as busy during a call
// are recorded the same way, as missed calls.
export function CallRecordLinks() {
  const { adapter, line } = useTelephony();
  const sessions = useSessionStore();
  const { report, storeForOwner } = useCallReporter();
  const recents = useRecentsOnCallEnd();
  const deliver = useCallback(
    (call: TelephonyCallState) => {
      const owner = line.ownerOf(call);
      const user = sessions.getState().session?.user ?? null;
      if (owner && (owner.userId !== user?.id || owner.workspaceId !== user.tenantId)) {
        if (owner.workspaceId) storeForOwner({ userId: owner.userId, workspaceId: owner.workspaceId }, call, line.callerNumberOf(call));
        return;
      }
      report(call, line.getState().callerNumber);
      recents(call);
    },
    [line, sessions, report, storeForOwner, recents],
  );
  const offer = useHeldCallRecords(deliver);
  useEffect(() => adapter.onCallState(offer), [adapter, offer]);
  // A caller refused as busy comes once, already ended, and never as a listening leg: straight to
  // the report and the recent calls.
  useEffect(() => adapter.onMissedCall?.(deliver), [adapter, deliver]);
  return null;
}
