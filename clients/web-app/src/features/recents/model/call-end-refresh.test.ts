import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RecentsOnCallEnd, type CallRecordForRecents } from "./call-end-refresh";
import type { LocalRecent } from "./local-recents";
import { mergeRecents } from "./recents-merge";
import { recentCallOutcome } from "./recent-call-text";
import { NativeCoreTelephony } from "@/phone/native-core/native-core-adapter";

const ended: CallRecordForRecents = {
  status: "ended",
  callId: "telnyx-1",
  direction: "inbound",
  remote: "+14155550142",
  displayName: " Priya ",
  startedAt: "2025-01-02T10:00:00.000Z",
  connectedAt: "2025-01-02T10:00:04.000Z",
  endedAt: "2025-01-02T10:01:05.500Z",
  reason: "remote",
  providerCallId: "sess-1",
  routedCallKey: "rk-1",
};

describe("recents on call end", () => {
  let refreshes: number;
  let remembered: LocalRecent[];
  let tracker: RecentsOnCallEnd;

  beforeEach(() => {
    vi.useFakeTimers();
    refreshes = 0;
    remembered = [];
    tracker = new RecentsOnCallEnd({ refresh: () => (refreshes += 1), remember: (entry) => remembered.push(entry) });
  });

  afterEach(() => {
    tracker.stop();
    vi.useRealTimers();
  });

  it("shows a caller the desktop core refused as busy once, as a missed call with the caller", async () => {
    let emit: (payload: unknown) => void = () => {};
    const adapter = new NativeCoreTelephony({
      invoke: async <T,>() => null as T,
      listen: async <T,>(event: string, callback: (payload: T) => void) => {
        if (event === "core-event") emit = callback as (payload: unknown) => void;
        return () => {};
      },
    });
    const stop = adapter.onMissedCall((call) => tracker.callChanged(call));
    await vi.advanceTimersByTimeAsync(0);
    const missed = { type: "missedCall", payload: { callId: "a84b4c76e66710", remote: "2003", displayName: "Carol", at: Date.parse("2025-01-02T10:00:00.000Z") } };
    emit({ json: JSON.stringify(missed) });
    emit({ json: JSON.stringify(missed) });
    stop();
    expect(remembered).toEqual([
      {
        id: "a84b4c76e66710",
        providerCallId: "a84b4c76e66710",
        direction: "inbound",
        remoteNumber: "2003",
        displayName: "Carol",
        startedAt: "2025-01-02T10:00:00.000Z",
        answeredAt: null,
        endedAt: "2025-01-02T10:00:00.000Z",
        durationSeconds: null,
        hangupCause: "user_busy",
        endDisposition: "ended",
      },
    ]);
    const { shown } = mergeRecents([], remembered);
    expect(shown.map((call) => recentCallOutcome(call))).toEqual(["missed"]);
  });

  it("keeps a call once when its end is told again after a missed call's", () => {
    const { connectedAt: _connectedAt, ...unanswered } = ended as Extract<CallRecordForRecents, { status: "ended" }>;
    const missed: CallRecordForRecents = { ...unanswered, callId: "busy-1", cause: { code: "user_busy" } };
    tracker.callChanged(ended);
    tracker.callChanged(missed);
    tracker.callChanged(ended);
    tracker.callChanged(missed);
    expect(remembered.map((entry) => [entry.id, entry.hangupCause])).toEqual([
      ["telnyx-1", "normal_clearing"],
      ["busy-1", "user_busy"],
    ]);
  });

  it("keeps the ended call locally and reads the list at once and 2 s later, once per call", () => {
    tracker.callChanged({ status: "connected" });
    expect(refreshes).toBe(0);
    tracker.callChanged(ended);
    tracker.callChanged(ended);
    expect(refreshes).toBe(1);
    vi.advanceTimersByTime(1999);
    expect(refreshes).toBe(1);
    vi.advanceTimersByTime(1);
    expect(refreshes).toBe(2);
    expect(remembered).toEqual([
      {
        id: "telnyx-1",
        providerCallId: "rk-1",
        direction: "inbound",
        remoteNumber: "+14155550142",
        displayName: "Priya",
        startedAt: "2025-01-02T10:00:00.000Z",
        answeredAt: "2025-01-02T10:00:04.000Z",
        endedAt: "2025-01-02T10:01:05.500Z",
        durationSeconds: 61,
        hangupCause: "normal_clearing",
        endDisposition: "ended",
      },
    ]);
  });

  it("keys an outbound call by its provider call id, else its call id, and sums up a failure", () => {
    tracker.callChanged({ ...ended, callId: "a", direction: "outbound", routedCallKey: "rk-9", connectedAt: undefined, reason: "failed", cause: { code: "user_busy" } });
    tracker.callChanged({ ...ended, callId: "b", providerCallId: undefined, routedCallKey: undefined, reason: "rejected", connectedAt: undefined });
    expect(remembered.map((e) => [e.providerCallId, e.durationSeconds, e.hangupCause, e.endDisposition])).toEqual([
      ["sess-1", null, "user_busy", "failed"],
      ["b", null, "no_answer", "rejected"],
    ]);
  });

  it("drops the second read when stopped", () => {
    tracker.callChanged(ended);
    tracker.stop();
    vi.advanceTimersByTime(5000);
    expect(refreshes).toBe(1);
  });
});
