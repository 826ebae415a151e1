// Turns a call record of the telephony adapter into the body of a call report.
import { endDisposition, hangupCause, type EndReason } from "@/shared/calls/outcome";
import type { CallReportBody } from "@/contracts/api/call-reports.schemas";

/** The fields of the adapter's call record that a report reads. */
export type ReportableCall =
  | { status: "idle" }
  | {
      status: "dialing" | "ringing" | "connected" | "held" | "ended";
      callId: string;
      direction: "inbound" | "outbound";
      remote: string;
      startedAt: string;
      connectedAt?: string;
      endedAt?: string;
      reason?: EndReason;
      cause?: { code: string };
      provider?: string;
      providerCallId?: string;
      routedCallKey?: string;
      telnyxCallControlId?: string;
      firstWordHold?: { outcome: "held" | "skipped" | "abandoned"; reason?: string };
      transferId?: string;
    };

export type ReportPhase = "ringing" | "connected" | "ended";

export function reportPhase(call: ReportableCall): ReportPhase | null {
  switch (call.status) {
    case "ringing":
      return "ringing";
    case "connected":
    case "held":
      return "connected";
    case "ended":
      return "ended";
    default:
      return null;
  }
}

function wholeSecondsBetween(from: string, to: string): number | null {
  const start = Date.parse(from);
  const end = Date.parse(to);
  if (Number.isNaN(start) || Number.isNaN(end)) return null;
  return Math.max(0, Math.floor((end - start) / 1000));
}

/** The report body of a call record; `ownNumber` is the caller number the line uses. */
export function buildCallReport(call: Exclude<ReportableCall, { status: "idle" }>, ownNumber: string | null): CallReportBody {
  const ended = call.status === "ended";
  const answeredAt = call.connectedAt ?? null;
  const endedAt = ended ? (call.endedAt ?? null) : null;
  const reason = call.reason ?? "failed";
  const providerCallId =
    call.direction === "inbound" && call.routedCallKey ? call.routedCallKey : (call.providerCallId ?? call.callId);
  const body: CallReportBody = {
    provider: call.provider ?? "telnyx",
    providerCallId,
    direction: call.direction,
    callerNumber: call.direction === "outbound" ? ownNumber : call.remote,
    calleeNumber: call.direction === "outbound" ? call.remote : ownNumber,
    startedAt: call.startedAt,
    answeredAt,
    endedAt,
    durationSeconds: ended && answeredAt && endedAt ? wholeSecondsBetween(answeredAt, endedAt) : null,
    hangupCause: ended ? hangupCause({ reason, direction: call.direction, causeCode: call.cause?.code, connected: answeredAt !== null }) : null,
    endDisposition: ended ? endDisposition({ reason, direction: call.direction, connected: answeredAt !== null }) : null,
  };
  if (call.routedCallKey) body.routedCallKey = call.routedCallKey;
  if (call.telnyxCallControlId) body.telnyxCallControlId = call.telnyxCallControlId;
  if (call.firstWordHold) body.firstWordHold = call.firstWordHold;
  if (call.transferId) body.transferId = call.transferId;
  return body;
}
