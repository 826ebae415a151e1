import { useAccess } from "@/shared/access/use-access";
import { LiveBoard } from "@/features/live/components/live-board";
import { MonitorBar } from "@/features/monitoring/components/monitor-bar";
import { useMonitor } from "@/features/monitoring/hooks/use-monitor";

// The live board, with listening where the workspace and the user's role allow it.
export function LiveScreen() {
  const { plan, permissions } = useAccess();
  const listening = plan.values.callcenter === true && plan.values.callcenterMonitoring === true && permissions.has("calls:monitor");
  return listening ? <ListeningLiveBoard /> : <LiveBoard />;
}

function ListeningLiveBoard() {
  const { controller, state } = useMonitor();
  const running = state.monitor !== null && (state.monitor.state === "requested" || state.monitor.state === "active");
  return (
    <LiveBoard
      monitorBar={<MonitorBar controller={controller} state={state} />}
      listen={{ canStart: !state.pending && !running, listen: (entry) => void controller.listen(entry) }}
    />
  );
}
