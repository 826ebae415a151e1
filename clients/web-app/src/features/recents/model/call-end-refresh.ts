// When a call ends, the recent-calls list shows it at once from the local list, and reads the
// back-end's list at once and again 2 s later (when the back-end has usually recorded the call).
import { endDisposition, hangupCause, type EndReason } from "@/shared/calls/outcome";
import { localRecentFromCall, type LocalRecent } from "./local-recents";

export const RECENTS_SECOND_READ_MS = 2000;

/** The fields of the telephony adapter's call record that an ended call is kept by. */
export type CallRecordForRecents =
  | { status: "idle" | "dialing" | "ringing" | "connected" | "held" }
  | {
      status: "ended";
      callId: string;
      direction: "inbound" | "outbound";
      remote: string;
      displayName?: string;
      startedAt: string;
      connectedAt?: string;
      endedAt: string;
      reason: EndReason;
      cause?: { code: string };
      providerCallId?: string;
      routedCallKey?: string;
    };

// How many ended calls are remembered, so a record told again (the current call's end replayed to
// a new follower, a missed call between two) is kept once.
const ENDED_REMEMBERED = 32;

export class RecentsOnCallEnd {
  private readonly ended: string[] = [];
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();

  constructor(
    private readonly options: {
      /** Reads the back-end's recent calls again. */
      refresh(): void;
      /** Adds the call to the local list. */
      remember(entry: LocalRecent): void;
    },
  ) {}

  /** Takes every call record the telephony adapter reports. */
  callChanged(call: CallRecordForRecents): void {
    if (call.status !== "ended" || this.ended.includes(call.callId)) return;
    this.ended.push(call.callId);
    if (this.ended.length > ENDED_REMEMBERED) this.ended.shift();
    this.options.remember(
      localRecentFromCall({
        ...call,
        hangupCause: hangupCause({ reason: call.reason, direction: call.direction, causeCode: call.cause?.code, connected: call.connectedAt !== undefined }),
        endDisposition: endDisposition({ reason: call.reason, direction: call.direction, connected: call.connectedAt !== undefined }),
      }),
    );
    this.options.refresh();
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      this.options.refresh();
    }, RECENTS_SECOND_READ_MS);
    this.timers.add(timer);
  }

  stop(): void {
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }
}
