import type { CallSession } from "../../../../clients/web-app/src/contracts/api/call-sessions.schemas";
import type { CallSessionRecord, Store } from "../store/store";

// A stored call session as the API shows it: the recent-calls list, the call details and the inbox
// all start from this view.

function cause(record: CallSessionRecord): { hangupCause: string | null; endDisposition: string | null } {
  if (record.hangupCause !== undefined || record.endDisposition !== undefined) {
    return { hangupCause: record.hangupCause ?? null, endDisposition: record.endDisposition ?? null };
  }
  switch (record.status) {
    case "completed":
      return { hangupCause: "normal_clearing", endDisposition: "ended" };
    case "missed":
    case "voicemail":
      return { hangupCause: "no_answer", endDisposition: "ended" };
    case "in_progress":
      return { hangupCause: null, endDisposition: null };
  }
}

export function toCallSession(store: Store, record: CallSessionRecord): CallSession {
  const contact = record.contactId ? store.contacts.get(record.contactId) : undefined;
  return {
    id: record.id,
    provider: "telnyx",
    providerCallId: record.providerCallId,
    direction: record.direction,
    callerNumber: record.fromNumber || null,
    calleeNumber: record.toNumber || null,
    remoteName: contact?.name ?? null,
    userId: record.userId,
    startedAt: record.startedAt,
    answeredAt: record.answeredAt,
    endedAt: record.endedAt,
    durationSeconds: record.durationSeconds,
    ...cause(record),
  };
}
