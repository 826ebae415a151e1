import { useAccess } from "@/shared/access/use-access";
import { LiveBoard } from "@/features/live/components/live-board";
import { MonitorBar } from "@/features/monitoring/components/monitor-bar";
import { useMonitor } from "@/features/monitoring/hooks/use-monitor";
import { useTelephony } from "@/phone/telephony/telephony-context";

// The live board, with listening where the workspace and the user's role allow it.
export function LiveScreen() {
  const { plan, permissions } = useAccess();
  const listening = plan.values.callcenter === true && plan.values.callcenterMonitoring === true && permissions.has("calls:monitor");
  return listening ? <ListeningLiveBoard /> : <LiveBoard />;
}

function ListeningLiveBoard() {
  const { controller, state } = useMonitor();
  const can = useTelephony().adapter.capabilities.monitor;
  const running = state.monitor !== null && (state.monitor.state === "requested" || state.monitor.state === "active");
  return (
    <LiveBoard
      monitorBar={<MonitorBar controller={controller} state={state} />}
      listen={{
        canStart: can.available && !state.pending && !running,
        unavailable: can.available ? null : can.reason,
        listen: (entry) => void controller.listen(entry),
      }}
    />
  );
}
