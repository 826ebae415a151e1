import { useBackendUnreachable } from "@/shared/api/reach-context";
import { BACKEND_UNREACHABLE_TEXT } from "@/shared/api/reachability";
import { LIVE_UPDATES_PAUSED_TEXT } from "@/shared/realtime/live-updates";
import { useLiveUpdatesPaused } from "@/shared/realtime/realtime-provider";
import { Notice } from "@/shared/ui/notice";

// The one banner of an outage: the back-end not answering says so (what the screens show stays,
// no longer current); live updates that stopped coming say that, more quietly.
export function ConnectionNotice() {
  const unreachable = useBackendUnreachable();
  const paused = useLiveUpdatesPaused();
  if (unreachable) return <Notice tone="error">{BACKEND_UNREACHABLE_TEXT}</Notice>;
  if (paused) return <Notice>{LIVE_UPDATES_PAUSED_TEXT}</Notice>;
  return null;
}
