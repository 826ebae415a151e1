import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "@/shared/api/api-error";
import type { Monitor } from "@/contracts/api/callcenter.schemas";
import { NO_LEG_CAPABILITIES, type TelephonyCallState, type TelephonyRegistrationState } from "@/phone/telephony/types";
import { MONITOR_TEXTS, MonitorController, monitorErrorText } from "./monitor-controller";
import { CallReportHold } from "./report-hold";

const ENTRY = { callSessionId: "cs-1", queueEntryId: "qe-1", label: "Tom Okafor" };

function monitor(state: Monitor["state"], patch: Partial<Monitor> = {}): Monitor {
  return {
    id: "mon_1",
    state,
    callSessionId: "cs-1",
    queueEntryId: "qe-1",
    supervisorUserId: "u-sup",
    requestedAt: "2024-01-01T00:00:00.000Z",
    stopRequestedAt: null,
    errorCode: null,
    ...patch,
  };
}

function setup(options: { registration?: TelephonyRegistrationState; call?: TelephonyCallState; withArming?: boolean } = {}) {
  const log: string[] = [];
  let call: TelephonyCallState = options.call ?? { status: "idle" };
  const reads: Monitor[] = [];
  const backend = {
    start: vi.fn(async () => ({ monitor: monitor("requested"), monitorToken: "mon_1.99.sig" })),
    read: vi.fn(async () => ({ monitor: reads.shift() ?? monitor("active") })),
    stop: vi.fn(async () => ({ monitor: monitor("stopped", { stopRequestedAt: "2024-01-01T00:00:05.000Z" }) })),
  };
  const arming = {
    primeMonitorAudio: vi.fn(async () => void log.push("prime")),
    setMonitorRequestPending: (pending: boolean) => log.push(`adapter pending ${pending}`),
    armMonitor: vi.fn((armed: { monitorId: string; monitorToken: string }) => (log.push(`arm ${armed.monitorId} ${armed.monitorToken}`), null as string | null)),
    disarmMonitor: () => log.push("disarm"),
  };
  const listening = options.withArming === false ? NO_LEG_CAPABILITIES.monitor : { available: true as const, ...arming };
  const adapter = { capabilities: { monitor: listening }, hangup: vi.fn(async () => void log.push("hangup")) };
  const controller = new MonitorController({
    backend,
    adapter,
    registration: () => options.registration ?? { status: "registered" },
    call: () => call,
    pendingMark: { setPending: () => log.push("app pending"), release: (id) => log.push(`app released ${id}`) },
    newId: (() => {
      let n = 0;
      return () => `cmd-${(n += 1)}`;
    })(),
  });
  return { controller, backend, adapter, arming, log, reads, setCall: (next: TelephonyCallState) => (call = next) };
}

const LEG = { callId: "leg-1", direction: "inbound" as const, remote: "+16175550163", startedAt: "", monitorId: "mon_1" };

describe("listen-only monitoring", () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it.each<[string, Parameters<typeof setup>[0], string]>([
    ["with a phone that cannot listen", { withArming: false }, "Listening is available with the browser WebRTC phone."],
    ["with the phone not registered", { registration: { status: "registering" } }, MONITOR_TEXTS.connectFirst],
    ["during a call", { call: { ...LEG, monitorId: undefined, status: "connected", muted: false } }, MONITOR_TEXTS.finishCall],
  ])("refuses to listen %s", async (_name, options, text) => {
    const { controller, backend } = setup(options);
    await controller.listen(ENTRY);
    expect(controller.getState().error).toBe(text);
    expect(backend.start).not.toHaveBeenCalled();
  });

  it("primes the audio, marks the request pending, arms the adapter with the token and follows the monitor", async () => {
    const { controller, backend, log } = setup();
    await controller.listen(ENTRY);
    expect(backend.start).toHaveBeenCalledWith({ commandId: "cmd-1", callSessionId: "cs-1", queueEntryId: "qe-1", mode: "listen" });
    expect(log).toEqual(["prime", "app pending", "adapter pending true", "arm mon_1 mon_1.99.sig", "adapter pending false", "app released null"]);
    expect(controller.getState()).toMatchObject({ pending: false, monitor: { state: "requested" }, error: null });
    await vi.advanceTimersByTimeAsync(1500);
    expect(controller.getState().monitor?.state).toBe("active");
    await vi.advanceTimersByTimeAsync(3000);
    expect(backend.read).toHaveBeenCalledTimes(3);
  });

  it("stops when asked, and hangs up the monitor leg once the back-end says stopped", async () => {
    const { controller, backend, log, setCall } = setup();
    await controller.listen(ENTRY);
    setCall({ ...LEG, status: "connected", muted: true });
    await controller.stop();
    expect(backend.stop).toHaveBeenCalledWith("mon_1");
    expect(log.slice(-2)).toEqual(["disarm", "hangup"]);
    expect(controller.getState().monitor?.state).toBe("stopped");
    await vi.advanceTimersByTimeAsync(5000);
    expect(backend.read).not.toHaveBeenCalled();
  });

  it("shows a failed monitor's code and ends its leg", async () => {
    const { controller, reads, log, setCall } = setup();
    reads.push(monitor("failed", { errorCode: "expired" }));
    await controller.listen(ENTRY);
    setCall({ ...LEG, status: "dialing", muted: true });
    await vi.advanceTimersByTimeAsync(1500);
    expect(controller.getState().error).toBe("The listen request expired. Start a new request. (expired)");
    expect(log.slice(-2)).toEqual(["disarm", "hangup"]);
  });

  it.each([
    ["a known code", new ApiError(409, { error: "binding_unavailable" }), "This call is no longer available to listen to. (binding_unavailable)"],
    ["a network failure", new Error(""), MONITOR_TEXTS.requestFailed],
    ["another refusal", new ApiError(403, { error: "insufficient_scope" }), "You don't have permission to do that yet. Ask an admin for access."],
  ])("shows a refused request: %s, and keeps the command id for a retry of the same call", async (_name, error, text) => {
    const { controller, backend, log } = setup();
    backend.start.mockRejectedValueOnce(error);
    await controller.listen(ENTRY);
    expect(controller.getState()).toMatchObject({ error: text, pending: false, monitor: null });
    expect(log.slice(-2)).toEqual(["adapter pending false", "app released null"]);
    await controller.listen(ENTRY);
    expect(backend.start.mock.calls.map((args) => (args as unknown as [{ commandId: string }])[0].commandId)).toEqual(["cmd-1", "cmd-1"]);
  });

  it("hands over the call that arrived early as the monitor leg", async () => {
    const { controller, arming, log } = setup();
    arming.armMonitor.mockReturnValueOnce("early-leg");
    await controller.listen(ENTRY);
    expect(log.at(-1)).toBe("app released early-leg");
  });

  it("says so when the leg could not be answered, and stops the monitor", async () => {
    const { controller, backend } = setup();
    await controller.listen(ENTRY);
    controller.callChanged({ ...LEG, status: "ended", reason: "failed", endedAt: "", cause: { code: "monitor_answer_failed", source: "client" } });
    controller.callChanged({ ...LEG, status: "ended", reason: "failed", endedAt: "" });
    expect(controller.getState().error).toBe(MONITOR_TEXTS.answerFailed);
    await vi.advanceTimersByTimeAsync(0);
    expect(backend.stop).toHaveBeenCalledTimes(1);
  });

  it("names unknown codes too", () => {
    expect(monitorErrorText("weird")).toBe("Listening stopped. (weird)");
  });
});

describe("call records during a listen request", () => {
  it("holds inbound records back, drops the monitor leg's, and releases the rest in order", () => {
    const delivered: string[] = [];
    const hold = new CallReportHold<{ status: string; callId?: string; direction?: "inbound" | "outbound"; monitorId?: string }>((record) =>
      delivered.push(`${record.callId ?? "-"} ${record.status}`),
    );
    hold.offer({ status: "ringing", callId: "a", direction: "inbound" });
    hold.setPending();
    hold.offer({ status: "ringing", callId: "early", direction: "inbound" });
    hold.offer({ status: "ringing", callId: "other", direction: "inbound" });
    hold.offer({ status: "dialing", callId: "out", direction: "outbound" });
    hold.offer({ status: "connected", callId: "leg", direction: "inbound", monitorId: "mon_1" });
    hold.offer({ status: "ended", callId: "other", direction: "inbound" });
    hold.release("early");
    hold.offer({ status: "ended", callId: "leg", direction: "inbound", monitorId: "mon_1" });
    expect(delivered).toEqual(["a ringing", "out dialing", "other ringing", "other ended"]);
  });
});
