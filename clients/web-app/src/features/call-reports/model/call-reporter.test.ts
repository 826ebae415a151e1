import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CallReportBody } from "@/contracts/api/call-reports.schemas";
import { buildCallReport, reportPhase, type ReportableCall } from "./call-report";
import { CallReporter, callReporterStatusText, type CallReporterStatus } from "./call-reporter";
import { memoryStore, StorageWriteError } from "@/shared/storage/durable-store";
import { OPEN_CALLS_PREFIX } from "./open-calls";
import { pendingReportsPrefix } from "./pending-reports";

type Call = Exclude<ReportableCall, { status: "idle" }>;

const session = { apiBase: "http://127.0.0.1:3000", workspaceId: "t-acme", userId: "u-alice" };
const prefix = pendingReportsPrefix(session);

// The store as the page has it, with a switch that makes its writes fail as on a full disk.
function testStore() {
  const store = memoryStore();
  let full = false;
  return {
    map: store.map,
    setFull: (value: boolean) => void (full = value),
    put: (key: string, value: string) =>
      full ? Promise.reject(new StorageWriteError("The disk is full", true)) : store.put(key, value),
    remove: (key: string) => store.remove(key),
    entries: (prefix: string) => store.entries(prefix),
  };
}

const outbound: Call = {
  status: "connected",
  callId: "telnyx-1",
  direction: "outbound",
  remote: "+15551230001",
  startedAt: "2025-01-02T10:00:00.000Z",
  connectedAt: "2025-01-02T10:00:05.000Z",
  provider: "telnyx",
  providerCallId: "sess-1",
};

function ended(call: Call, endedAt: string, extra: Partial<Call> = {}): Call {
  return { ...call, status: "ended", endedAt, reason: "local", ...extra };
}

describe("call report body", () => {
  it.each<[string, Call, ReturnType<typeof reportPhase>]>([
    ["dialing", { ...outbound, status: "dialing" }, null],
    ["ringing", { ...outbound, status: "ringing" }, "ringing"],
    ["connected", outbound, "connected"],
    ["held", { ...outbound, status: "held" }, "connected"],
    ["ended", ended(outbound, "2025-01-02T10:01:00.000Z"), "ended"],
  ])("maps a %s call to its phase", (_name, call, phase) => {
    expect(reportPhase(call)).toBe(phase);
  });

  it("reports a connected outbound call with its own number as the caller and no end yet", () => {
    expect(buildCallReport(outbound, "+15550009999")).toEqual({
      provider: "telnyx",
      providerCallId: "sess-1",
      direction: "outbound",
      callerNumber: "+15550009999",
      calleeNumber: "+15551230001",
      startedAt: "2025-01-02T10:00:00.000Z",
      answeredAt: "2025-01-02T10:00:05.000Z",
      endedAt: null,
      durationSeconds: null,
      hangupCause: null,
      endDisposition: null,
    });
  });

  it("reports an ended inbound queue call by its routed key, with the optional fields it has", () => {
    const call: Call = {
      status: "ended",
      callId: "rtc-9",
      direction: "inbound",
      remote: "+15557654321",
      startedAt: "2025-01-02T10:00:00.000Z",
      connectedAt: "2025-01-02T10:00:03.250Z",
      endedAt: "2025-01-02T10:02:04.900Z",
      reason: "remote",
      providerCallId: "sess-9",
      routedCallKey: "rk-77",
      telnyxCallControlId: "cc-1",
      firstWordHold: { outcome: "held" },
      transferId: "tr-5",
    };
    expect(buildCallReport(call, "+15550009999")).toEqual({
      provider: "telnyx",
      providerCallId: "rk-77",
      routedCallKey: "rk-77",
      telnyxCallControlId: "cc-1",
      direction: "inbound",
      callerNumber: "+15557654321",
      calleeNumber: "+15550009999",
      startedAt: "2025-01-02T10:00:00.000Z",
      answeredAt: "2025-01-02T10:00:03.250Z",
      endedAt: "2025-01-02T10:02:04.900Z",
      durationSeconds: 121,
      hangupCause: "normal_clearing",
      endDisposition: "ended",
      firstWordHold: { outcome: "held" },
      transferId: "tr-5",
    });
  });

  it.each<[string, Partial<Call>, Partial<CallReportBody>]>([
    ["a call cancelled here before an answer has no duration", { connectedAt: undefined }, { durationSeconds: null, answeredAt: null, hangupCause: "originator_cancel", endDisposition: "ended" }],
    ["a ringing call declined here", { direction: "inbound", connectedAt: undefined }, { hangupCause: "no_answer", endDisposition: "rejected" }],
    ["an end before the answer counts as zero seconds", { endedAt: "2025-01-02T10:00:04.000Z" }, { durationSeconds: 0 }],
    ["a failed call with a cause", { reason: "failed", cause: { code: "user_busy" } }, { hangupCause: "user_busy", endDisposition: "failed" }],
    ["a rejected call", { reason: "rejected", connectedAt: undefined }, { hangupCause: "no_answer", endDisposition: "rejected" }],
    ["no provider call id falls back to the call id", { providerCallId: undefined }, { providerCallId: "telnyx-1" }],
    ["an outbound routed key is not the provider call id", { routedCallKey: "rk-1" }, { providerCallId: "sess-1", routedCallKey: "rk-1" }],
    ["no caller number known", {}, { callerNumber: null }],
  ])("%s", (name, change, expected) => {
    const own = name === "no caller number known" ? null : "+15550009999";
    expect(buildCallReport(ended({ ...outbound, ...change } as Call, change.endedAt ?? "2025-01-02T10:01:00.000Z", change), own)).toMatchObject(expected);
  });
});

describe("call reporter", () => {
  let storage: ReturnType<typeof testStore>;
  let storeFailures: unknown[];
  let sent: CallReportBody[];
  let send: ReturnType<typeof vi.fn<(body: CallReportBody) => Promise<unknown>>>;
  let statuses: CallReporterStatus[];
  let onlineListeners: Array<() => void>;
  let ids: number;
  let reporters: CallReporter[];

  function reporter(withSession = true, lastAliveDuringCall?: number | null): CallReporter {
    const r = new CallReporter({
      lastAliveDuringCall,
      session: withSession ? session : null,
      send,
      store: storage,
      newId: () => `id-${++ids}`,
      onOnline: (listener) => {
        onlineListeners.push(listener);
        return () => onlineListeners.splice(onlineListeners.indexOf(listener), 1);
      },
      onStatus: (status) => statuses.push(status),
      onStoreFailed: (error) => storeFailures.push(error),
      warn: () => {},
    });
    reporters.push(r);
    return r;
  }

  function deferred() {
    let resolve!: () => void;
    let reject!: (error: Error) => void;
    const promise = new Promise<void>((res, rej) => ((resolve = res), (reject = rej)));
    return { promise, resolve, reject };
  }

  beforeEach(() => {
    vi.useFakeTimers();
    storage = testStore();
    storeFailures = [];
    sent = [];
    send = vi.fn((body: CallReportBody) => {
      sent.push(body);
      return Promise.resolve({ callSessionId: "cs-1" });
    });
    statuses = [];
    onlineListeners = [];
    ids = 0;
    reporters = [];
  });

  afterEach(() => {
    for (const r of reporters) r.stop();
    vi.useRealTimers();
  });

  it("sends ringing and connected once per call and phase, without retrying a failure", async () => {
    const r = reporter();
    send.mockRejectedValueOnce(new Error("Service unavailable"));
    r.report({ ...outbound, status: "ringing" }, null);
    r.report({ ...outbound, status: "ringing" }, null);
    r.report(outbound, null);
    r.report({ ...outbound, status: "held" }, null);
    r.report(outbound, null);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(send).toHaveBeenCalledTimes(2);
    expect(statuses.map(callReporterStatusText)).toEqual(["FAILED (ringing): Service unavailable", "ok (connected)"]);
  });

  it("sends an ended report only once it is on disk, and removes it once sent", async () => {
    const r = reporter();
    const written = deferred();
    const put = storage.put;
    storage.put = (key, value) => written.promise.then(() => put(key, value));
    const reply = deferred();
    send.mockImplementationOnce(() => reply.promise);
    r.report(ended(outbound, "2025-01-02T10:01:00.000Z"), "+15550009999");
    await vi.advanceTimersByTimeAsync(0);
    expect(send).not.toHaveBeenCalled();
    written.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(send).toHaveBeenCalledTimes(1);
    expect([...storage.map.keys()]).toEqual([`${prefix}id-1`]);
    expect(JSON.parse(storage.map.get(`${prefix}id-1`)!)).toEqual(send.mock.calls[0]![0]);
    reply.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(storage.map.size).toBe(0);
    expect(statuses.map(callReporterStatusText)).toEqual(["ok (ended)"]);
  });

  it("settles once every ended report taken is stored and sent, or has failed to send", async () => {
    const r = reporter();
    let settled = false;
    await r.settle().then(() => (settled = true));
    expect(settled).toBe(true);

    const reply = deferred();
    send.mockImplementationOnce(() => reply.promise).mockRejectedValueOnce(new TypeError("Failed to fetch"));
    r.report(ended(outbound, "2025-01-02T10:01:00.000Z"), null);
    r.report(ended({ ...outbound, callId: "telnyx-2", providerCallId: "sess-2" }, "2025-01-02T10:02:00.000Z"), null);
    settled = false;
    void r.settle().then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(send).toHaveBeenCalledTimes(2);
    expect(settled).toBe(false);
    reply.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
    // The one that could not be sent waits on disk for the next pass.
    expect([...storage.map.keys()]).toEqual([`${prefix}id-2`]);
  });

  it("keeps a report the full disk refused in memory, says so, and stores it once there is room", async () => {
    const r = reporter();
    r.start();
    storage.setFull(true);
    send.mockRejectedValue(new TypeError("Failed to fetch"));
    r.report(ended(outbound, "2025-01-02T10:01:00.000Z"), null);
    await vi.advanceTimersByTimeAsync(0);
    // Sent all the same (the start's pass may have tried it too).
    const tries = send.mock.calls.length;
    expect(tries).toBeGreaterThanOrEqual(1);
    expect(storage.map.size).toBe(0);
    expect(storeFailures[0]).toEqual(expect.objectContaining({ diskFull: true }));

    storage.setFull(false);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(storage.map.size).toBe(1);
    expect(send).toHaveBeenCalledTimes(tries + 1);

    send.mockImplementation((body) => (sent.push(body), Promise.resolve({})));
    await vi.advanceTimersByTimeAsync(5_000);
    expect(sent).toHaveLength(1);
    expect(storage.map.size).toBe(0);
  });

  it("moves the reports an earlier version left in local storage into the store and sends them", async () => {
    const legacy = new Map<string, string>([
      [`${prefix}old`, JSON.stringify(buildCallReport(ended(outbound, "2025-01-02T09:00:00.000Z"), null))],
      ["velmara.theme", "dark"],
    ]);
    const legacyStorage = {
      get length() {
        return legacy.size;
      },
      key: (i: number) => [...legacy.keys()][i] ?? null,
      getItem: (key: string) => legacy.get(key) ?? null,
      removeItem: (key: string) => void legacy.delete(key),
    };
    send.mockRejectedValueOnce(new Error("offline"));
    const r = new CallReporter({ session, send, store: storage, legacyStorage, newId: () => "n", onOnline: () => () => {} });
    reporters.push(r);
    r.start();
    await vi.advanceTimersByTimeAsync(0);
    expect([...legacy.keys()]).toEqual(["velmara.theme"]);
    expect([...storage.map.keys()]).toEqual([`${prefix}old`]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(send).toHaveBeenCalledTimes(2);
    expect(storage.map.size).toBe(0);
  });

  it("keeps an ended report written while offline and sends it when the browser is online again", async () => {
    const r = reporter();
    r.start();
    send.mockRejectedValue(new TypeError("Failed to fetch"));
    r.report(ended(outbound, "2025-01-02T10:01:00.000Z"), null);
    await vi.advanceTimersByTimeAsync(0);
    expect(storage.map.size).toBe(1);
    expect(callReporterStatusText(statuses.at(-1)!)).toBe("FAILED (ended): Failed to fetch");

    send.mockImplementation((body) => (sent.push(body), Promise.resolve({})));
    for (const listener of onlineListeners) listener();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(1);
    expect(storage.map.size).toBe(0);
    expect(callReporterStatusText(statuses.at(-1)!)).toBe("ok (ended)");
  });

  it("retries stored reports every 5 s", async () => {
    const r = reporter();
    send.mockRejectedValueOnce(new Error("offline"));
    r.start();
    r.report(ended(outbound, "2025-01-02T10:01:00.000Z"), null);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(send).toHaveBeenCalledTimes(1);
    expect(storage.map.size).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(send).toHaveBeenCalledTimes(2);
    expect(storage.map.size).toBe(0);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(send).toHaveBeenCalledTimes(2);
  });

  it("sends what an earlier run left, at start and in the order the calls ended", async () => {
    const later = buildCallReport(ended(outbound, "2025-01-02T11:00:00.000Z", { callId: "b", providerCallId: "b" }), null);
    const earlier = buildCallReport(ended(outbound, "2025-01-02T09:00:00.000Z", { callId: "a", providerCallId: "a" }), null);
    storage.map.set(`${prefix}zzz`, JSON.stringify(earlier));
    storage.map.set(`${prefix}aaa`, JSON.stringify(later));
    storage.map.set(`${prefix}bad`, "{not json");
    const otherUser = `${pendingReportsPrefix({ ...session, userId: "u-bob" })}x`;
    storage.map.set(otherUser, JSON.stringify(earlier));
    reporter().start();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((body) => body.providerCallId)).toEqual(["a", "b"]);
    expect([...storage.map.keys()].sort()).toEqual([`${prefix}bad`, otherUser].sort());
  });

  it("stops a pass at the first failure, keeping the order for the next one", async () => {
    for (const [key, at] of [["k1", "09"], ["k2", "10"]] as const) {
      storage.map.set(`${prefix}${key}`, JSON.stringify(buildCallReport(ended(outbound, `2025-01-02T${at}:00:00.000Z`, { providerCallId: key }), null)));
    }
    send.mockRejectedValueOnce(new Error("down"));
    const r = reporter();
    r.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(send).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(send.mock.calls.map(([body]) => body.providerCallId)).toEqual(["k1", "k1", "k2"]);
    expect(storage.map.size).toBe(0);
  });

  it("runs one pass at a time and never sends a report twice", async () => {
    storage.map.set(`${prefix}k1`, JSON.stringify(buildCallReport(ended(outbound, "2025-01-02T09:00:00.000Z"), null)));
    const slow = deferred();
    send.mockImplementationOnce((body) => (sent.push(body), slow.promise));
    const r = reporter();
    r.start();
    for (const listener of onlineListeners) listener();
    void r.sendPending();
    // The same ended record, reported while its stored twin is on its way, is not sent again.
    r.report(ended(outbound, "2025-01-02T09:00:00.000Z"), null);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(sent).toHaveLength(1);
    slow.resolve();
    await vi.advanceTimersByTimeAsync(12_000);
    expect(sent).toHaveLength(1);
    expect(storage.map.size).toBe(0);
    r.report(ended(outbound, "2025-01-02T09:00:00.000Z"), null);
    await vi.advanceTimersByTimeAsync(6_000);
    expect(sent).toHaveLength(1);
    expect(storage.map.size).toBe(0);
  });

  it("keeps a call it follows open, seen every 5 s, until its end is stored", async () => {
    const r = reporter();
    r.start();
    r.report(outbound, "+15550009999");
    await vi.advanceTimersByTimeAsync(60_000);
    const openKeys = () => [...storage.map.keys()].filter((key) => key.startsWith(OPEN_CALLS_PREFIX));
    expect(openKeys()).toHaveLength(1);
    expect(Date.now() - Date.parse(JSON.parse(storage.map.get(openKeys()[0]!)!).seenAt)).toBeLessThanOrEqual(5_000);
    expect(sent.filter((body) => body.endedAt !== null)).toEqual([]);

    r.report(ended(outbound, new Date().toISOString()), "+15550009999");
    await vi.advanceTimersByTimeAsync(0);
    expect(openKeys()).toEqual([]);
    expect(sent.filter((body) => body.endedAt !== null).map((body) => body.hangupCause)).toEqual(["normal_clearing"]);
  });

  it("ends a call a stopped program left open once nobody has seen it for 15 s, as stopped where it was last seen", async () => {
    // What the killed program left: the call connected at 10:00:05, last seen at 10:00:47.
    const left = await (async () => {
      const before = reporter();
      vi.setSystemTime(Date.parse("2025-01-02T10:00:47.000Z"));
      before.report(outbound, "+15550009999");
      await vi.advanceTimersByTimeAsync(0);
      before.stop();
      return [...storage.map].filter(([key]) => key.startsWith(OPEN_CALLS_PREFIX));
    })();
    expect(left).toHaveLength(1);
    sent.length = 0;

    vi.setSystemTime(Date.parse("2025-01-02T10:00:57.000Z"));
    reporter().start();
    await vi.advanceTimersByTimeAsync(0);
    // Seen 10 s ago: its program may still run.
    expect(sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(sent).toEqual([
      expect.objectContaining({
        providerCallId: "sess-1",
        answeredAt: "2025-01-02T10:00:05.000Z",
        endedAt: "2025-01-02T10:00:47.000Z",
        durationSeconds: 42,
        hangupCause: "client_stopped",
        endDisposition: "ended",
      }),
    ]);
    expect([...storage.map.keys()]).toEqual([]);
  });

  it.each<[string, number | null | undefined, string, number]>([
    ["the program's mark 2.5 s after the page's", Date.parse("2025-01-02T10:00:49.500Z"), "2025-01-02T10:00:49.500Z", 44],
    ["no word from the program", undefined, "2025-01-02T10:00:47.000Z", 42],
    ["no call left by the program", null, "2025-01-02T10:00:47.000Z", 42],
    ["a mark before the page's", Date.parse("2025-01-02T10:00:40.000Z"), "2025-01-02T10:00:47.000Z", 42],
    ["a mark of another call, 20 s later", Date.parse("2025-01-02T10:01:07.000Z"), "2025-01-02T10:00:47.000Z", 42],
  ])("ends a stopped program's call at the last moment it was known alive: %s", async (_name, lastAlive, endedAt, durationSeconds) => {
    const before = reporter();
    vi.setSystemTime(Date.parse("2025-01-02T10:00:47.000Z"));
    before.report(outbound, "+15550009999");
    await vi.advanceTimersByTimeAsync(0);
    before.stop();
    sent.length = 0;

    vi.setSystemTime(Date.parse("2025-01-02T10:01:20.000Z"));
    reporter(true, lastAlive).start();
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toEqual([expect.objectContaining({ endedAt, durationSeconds, hangupCause: "client_stopped" })]);
  });

  it("stores an identical ended report once", async () => {
    send.mockRejectedValue(new Error("offline"));
    const r = reporter();
    const call = ended(outbound, "2025-01-02T10:01:00.000Z");
    r.report(call, null);
    await vi.advanceTimersByTimeAsync(0);
    r.report(call, null);
    await vi.advanceTimersByTimeAsync(0);
    expect(storage.map.size).toBe(1);
  });

  it("sends and stores nothing without a session, and says so", async () => {
    const r = reporter(false);
    r.start();
    r.report(ended(outbound, "2025-01-02T10:01:00.000Z"), null);
    r.report({ status: "idle" }, null);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(send).not.toHaveBeenCalled();
    expect(storage.map.size).toBe(0);
    expect(statuses.map(callReporterStatusText)).toEqual(["NOT SENT (no session)"]);
  });

  it("stops sending and listening when stopped", async () => {
    send.mockRejectedValueOnce(new Error("offline"));
    const r = reporter();
    r.start();
    r.report(ended(outbound, "2025-01-02T10:01:00.000Z"), null);
    await vi.advanceTimersByTimeAsync(0);
    r.stop();
    expect(onlineListeners).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(send).toHaveBeenCalledTimes(1);
    expect(storage.map.size).toBe(1);
  });

  it.each<[CallReporterStatus, string]>([
    [{ kind: "idle" }, "idle"],
    [{ kind: "no-session" }, "NOT SENT (no session)"],
    [{ kind: "ok", phase: "ringing" }, "ok (ringing)"],
    [{ kind: "failed", phase: "ended", message: "Too many attempts." }, "FAILED (ended): Too many attempts."],
  ])("shows status %j as %s", (status, text) => {
    expect(callReporterStatusText(status)).toBe(text);
  });
});
