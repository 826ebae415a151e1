import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ActiveCall } from "@/phone/telephony/types";
import type { SoftphoneState } from "./softphone-state";
import { CALLER_LOOKUP_WAIT_MS, type CallerContact, SoftphoneStateReporter } from "./softphone-state-reporter";

const ringing: ActiveCall = {
  callId: "in-1",
  direction: "inbound",
  remote: "+15551234567",
  startedAt: "2024-01-01T00:00:00Z",
  status: "ringing",
  muted: false,
};

function reporterWith(results: Array<"ok" | "fail">) {
  const sent: SoftphoneState[] = [];
  const send = vi.fn(async (state: SoftphoneState) => {
    sent.push(state);
    if ((results.shift() ?? "ok") === "fail") throw "command refused";
  });
  const warn = vi.fn();
  const reporter = new SoftphoneStateReporter({ send, warn });
  return { reporter, sent, send, warn };
}

describe("softphone state reporting", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts with idle, no incoming call and the line offline, and sends each state once", async () => {
    const { reporter, sent } = reporterWith([]);
    reporter.start();
    reporter.registrationChanged({ status: "unregistered" });
    reporter.registrationChanged({ status: "registering" });
    reporter.registrationChanged({ status: "registered", expires: 300 });
    reporter.registrationChanged({ status: "registered", expires: 120 });
    await vi.runAllTimersAsync();
    expect(sent).toEqual([
      { callActive: false, incoming: null, line: "offline" },
      { callActive: false, incoming: null, line: "connecting" },
      { callActive: false, incoming: null, line: "ready" },
    ]);
  });

  it("sends nothing when muting changes only the call record", async () => {
    const { reporter, sent } = reporterWith([]);
    reporter.callChanged({ ...ringing, status: "connected" });
    reporter.callChanged({ ...ringing, status: "connected", muted: true });
    await vi.runAllTimersAsync();
    expect(sent).toHaveLength(1);
  });

  it("retries a failed report after 250 ms, 1 s and 4 s, then waits for a new state", async () => {
    const { reporter, send, warn } = reporterWith(["fail", "fail", "fail", "fail"]);
    reporter.callChanged(ringing);
    await vi.advanceTimersByTimeAsync(0);
    expect(send).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(249);
    expect(send).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(send).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(send).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(send).toHaveBeenCalledTimes(4);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(send).toHaveBeenCalledTimes(4);
    expect(warn).toHaveBeenCalledWith("[desktop-shell] failed to report softphone state", "command refused");

    // The same state offered again is sent again, since the last attempt failed.
    reporter.callChanged(ringing);
    await vi.advanceTimersByTimeAsync(0);
    expect(send).toHaveBeenCalledTimes(5);
  });

  it("drops a pending retry when a newer state is offered", async () => {
    const { reporter, sent } = reporterWith(["fail", "ok", "ok"]);
    reporter.callChanged(ringing);
    await vi.advanceTimersByTimeAsync(100);
    reporter.callChanged({ ...ringing, status: "connected" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sent.map((state) => state.incoming?.callId ?? null)).toEqual(["in-1", null]);
  });

  it("stops retrying when a newer state was offered while the report was failing", async () => {
    let fail: (reason: unknown) => void = () => {};
    const sent: SoftphoneState[] = [];
    const send = vi.fn((state: SoftphoneState) => {
      sent.push(state);
      return sent.length === 1 ? new Promise((_resolve, reject) => (fail = reject)) : Promise.resolve();
    });
    const reporter = new SoftphoneStateReporter({ send, warn: () => {} });
    reporter.callChanged(ringing);
    reporter.callChanged({ ...ringing, status: "connected" });
    fail("late failure");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(send).toHaveBeenCalledTimes(2);
  });
});

describe("the caller of a ringing call, as the shell names it", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const priya: CallerContact = { name: "Priya Patel", organizations: [{ organizationId: "o1", name: "Northwind Traders", role: null }] };
  const fromPriya: ActiveCall = { ...ringing, remote: "+14155550142" };

  // The reporter with a lookup that answers after `ms` (a contact, null, or a failure).
  function withLookup(answer: CallerContact | null | Error, ms: number) {
    const sent: SoftphoneState[] = [];
    const lookUpCaller = vi.fn(
      (_remote: string) =>
        new Promise<CallerContact | null>((resolve, reject) => setTimeout(() => (answer instanceof Error ? reject(answer) : resolve(answer)), ms)),
    );
    const reporter = new SoftphoneStateReporter({ send: async (state) => void sent.push(state), lookUpCaller, warn: () => {} });
    return { reporter, sent, lookUpCaller };
  }

  const callers = (sent: SoftphoneState[]) => sent.map((state) => (state.callActive ? (state.incoming?.caller ?? "live, not alerting yet") : "idle"));

  it.each<[string, CallerContact | null | Error, number, string[]]>([
    ["a contact found at once", priya, 80, ["live, not alerting yet", "Priya Patel · Northwind Traders"]],
    ["no contact with the number", null, 80, ["live, not alerting yet", "(415) 555-0142"]],
    ["a lookup that fails", new Error("offline"), 80, ["live, not alerting yet", "(415) 555-0142"]],
    [
      "a contact found after the alert went out by number",
      priya,
      CALLER_LOOKUP_WAIT_MS + 2_000,
      ["live, not alerting yet", "(415) 555-0142", "Priya Patel · Northwind Traders"],
    ],
  ])("%s", async (_name, answer, ms, expected) => {
    const { reporter, sent, lookUpCaller } = withLookup(answer, ms);
    reporter.callChanged(fromPriya);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(callers(sent)).toEqual(expected);
    expect(lookUpCaller.mock.calls).toEqual([["+14155550142"]]);
  });

  it("looks each call up once, and drops an answer for a call that stopped ringing", async () => {
    const { reporter, sent, lookUpCaller } = withLookup(priya, 300);
    reporter.callChanged(fromPriya);
    reporter.callChanged({ ...fromPriya, muted: true });
    await vi.advanceTimersByTimeAsync(100);
    reporter.callChanged({ ...fromPriya, status: "connected" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(lookUpCaller).toHaveBeenCalledTimes(1);
    expect(callers(sent)).toEqual(["live, not alerting yet"]);
    expect(sent.at(-1)?.incoming).toBeNull();
  });
});
