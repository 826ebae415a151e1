import { AgentStatusControl } from "@/features/agent-status/components/agent-status-control";
import { QueueScreen } from "@/features/queue/components/queue-screen";

// The user's queues with their agent status above them.
export function QueueWithStatus() {
  return <QueueScreen status={<AgentStatusControl />} />;
}
