// The WebRTC phone's side of a transfer: while the application has a transfer armed, the consult leg
// the back-end sends is recognised by its headers, and the routed call ending after an answer ends as
// handed over, not as hung up by the far end.

import type { Clock } from "@/shared/time/clock";
import { type TransferArming, isConsultLeg } from "../telephony/leg-arming";
import type { CallEndCause, EndReason, TransferLegs } from "../telephony/types";
import type { ProviderCall } from "./provider/provider-port";

export const TRANSFERRED: CallEndCause = { code: "transferred", source: "client" };

export class WebRtcTransferLegs implements TransferLegs {
  readonly available = true as const;
  private arming: TransferArming | null = null;
  // The transfer each consult leg belongs to, by the SDK's call id.
  private readonly consultLegs = new Map<string, string>();

  constructor(private readonly clock: Clock) {}

  armTransfer(arming: TransferArming): void {
    this.arming = { ...arming };
  }

  disarmTransfer(): void {
    this.arming = null;
  }

  // The transfer this call is the consult leg of, or null.
  consultLegOf(call: ProviderCall): string | null {
    const known = this.consultLegs.get(call.id);
    if (known) return known;
    const arming = this.arming;
    if (!arming || !isConsultLeg(arming, call.options.customHeaders, this.clock.now())) return null;
    this.consultLegs.set(call.id, arming.transferId);
    return arming.transferId;
  }

  forget(sdkCallId: string): void {
    this.consultLegs.delete(sdkCallId);
  }

  // The cause a call's remote end gets: a connected call that the far end left while a transfer was
  // armed was handed over. A blind transfer, or the warm one whose consult leg this was, is done.
  endCause(record: { connectedAt?: string; transferId?: string }, reason: EndReason, cause: CallEndCause | undefined): CallEndCause | undefined {
    const arming = this.arming;
    if (!arming || !record.connectedAt || reason !== "remote") return cause;
    if (arming.mode === "blind" || record.transferId === arming.transferId) this.arming = null;
    return TRANSFERRED;
  }
}
