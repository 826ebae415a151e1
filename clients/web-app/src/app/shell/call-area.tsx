import { AgentStatusReminder } from "@/features/agent-status/components/agent-status-control";
import { CallStage } from "@/features/phone/components/call-stage";
import { QueueOfferDetails } from "@/features/queue/components/queue-offer-details";
import { TransferButton, TransferOutcome, TransferPanel } from "@/features/transfer/components/transfer-panel";
import { WrapUpPanel } from "@/features/wrap-ups/components/wrap-up-panel";
import type { ActiveCall } from "@/phone/telephony/types";

// The call, once there is one, above every screen: its stage with the transfer and a queue call's
// offer, the transfer's outcome, an open wrap-up and the agent status reminder.
export function CallArea() {
  return (
    <>
      <CallStage controls={TransferButton} panel={CallStagePanels} sheetDetails={QueueOfferDetails} />
      <TransferOutcome />
      <WrapUpPanel />
      <AgentStatusReminder />
    </>
  );
}

// Under the call's controls: a queue call's offer and the transfer.
function CallStagePanels({ call }: { call: ActiveCall }) {
  return (
    <>
      <QueueOfferDetails call={call} />
      <TransferPanel call={call} />
    </>
  );
}
