import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "@/shared/api/api-error";
import type { TransferArming } from "@/phone/telephony/leg-arming";
import { type Capability, NO_LEG_CAPABILITIES, type TransferLegs } from "@/phone/telephony/types";
import { isolated } from "@/shared/text/outside-text";
import type { TransferView } from "@/contracts/api/transfer.schemas";
import { TransferController, type TransferableCall } from "./transfer-controller";
import { failureOfError, failureText, transferStatus, type TransferFailure, type TransferPhase } from "./transfer-texts";

const ANN_TEXT = isolated("Ann");

const CALL: TransferableCall = { callId: "c-1", routedCallKey: "rk-1", telnyxCallControlId: "ctrl-1", telnyxRtcCallId: "rtc-1" };
const ANN = { kind: "user" as const, userId: "u-ann" };

function view(status: TransferView["status"], patch: Partial<TransferView> = {}): TransferView {
  return { transferId: "t-1", status, mode: "warm", target: { ...ANN, name: "Ann" }, failure: null, ...patch };
}

function setup(unavailable?: Capability<TransferLegs>) {
  const reads: Array<TransferView | Error> = [];
  const armed: Array<TransferArming | null> = [];
  const legs: TransferLegs = { armTransfer: (arming) => armed.push(arming), disarmTransfer: () => armed.push(null) };
  const backend = {
    start: vi.fn(async () => ({ transfer: view("requested"), consultToken: "ct.1.sig" })),
    resolve: vi.fn(async (_id: string, action: string) => ({ transfer: view(action === "complete" ? "completed" : "returned") })),
    read: vi.fn(async () => {
      const next = reads.shift() ?? view("consulting");
      if (next instanceof Error) throw next;
      return { transfer: next };
    }),
  };
  const controller = new TransferController({
    backend,
    adapter: { capabilities: { transfer: unavailable ?? { available: true, ...legs } } },
    hasAccessToken: () => true,
    newId: () => "t-1",
  });
  return { controller, backend, reads, armed, phase: () => controller.getState().phase };
}

describe("transfer controller", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts a warm transfer, arms the adapter with the consult token and polls every second after each answer", async () => {
    const { controller, backend, armed, phase } = setup();
    await controller.start(CALL, "warm", ANN, "Ann");
    expect(backend.start).toHaveBeenCalledWith({
      transferId: "t-1",
      routedCallKey: "rk-1",
      mode: "warm",
      target: ANN,
      agentLegId: "ctrl-1",
      agentRtcCallId: "rtc-1",
    });
    expect(armed).toEqual([{ transferId: "t-1", mode: "warm", routedCallKey: "rk-1", consultToken: "ct.1.sig" }]);
    expect(phase()).toBe("requested");
    await vi.advanceTimersByTimeAsync(999);
    expect(backend.read).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(backend.read).toHaveBeenCalledWith("t-1", "rk-1");
    expect(phase()).toBe("consulting");
    await vi.advanceTimersByTimeAsync(3000);
    expect(backend.read).toHaveBeenCalledTimes(4);
  });

  it("tries a failed read again a second later", async () => {
    const { controller, backend, reads, phase } = setup();
    reads.push(new Error("offline"), view("target_answered"));
    await controller.start(CALL, "warm", ANN, "Ann");
    await vi.advanceTimersByTimeAsync(1000);
    expect(phase()).toBe("requested");
    await vi.advanceTimersByTimeAsync(1000);
    expect(backend.read).toHaveBeenCalledTimes(2);
    expect(phase()).toBe("target_answered");
  });

  it("times out 60 s after polling began, disarms and keeps the user on the call", async () => {
    const { controller, armed, phase } = setup();
    await controller.start(CALL, "warm", ANN, "Ann");
    await vi.advanceTimersByTimeAsync(59_999);
    expect(phase()).toBe("consulting");
    await vi.advanceTimersByTimeAsync(1);
    expect(controller.getState()).toMatchObject({ phase: "timed_out", error: "The transfer timed out. You're still on the call.", busy: false });
    expect(armed.at(-1)).toBeNull();
    const reads = vi.getTimerCount();
    expect(reads).toBe(0);
  });

  it("never times out once the target answered, however long the consultation lasts", async () => {
    const { controller, reads, phase } = setup();
    reads.push(view("consulting"), view("target_answered"), view("consulting"));
    await controller.start(CALL, "warm", ANN, "Ann");
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(phase()).toBe("consulting");
  });

  it("hands off and stops polling at the terminal phase", async () => {
    const { controller, backend, reads, armed, phase } = setup();
    reads.push(view("target_answered"));
    await controller.start(CALL, "warm", ANN, "Ann");
    await vi.advanceTimersByTimeAsync(1000);
    expect(transferStatus(phase(), "warm", "Ann", null)).toEqual({ text: `Talking with ${ANN_TEXT}`, resolvable: true, tone: "progress" });
    await controller.complete();
    expect(backend.resolve).toHaveBeenCalledWith("t-1", "complete", "rk-1");
    expect(phase()).toBe("completed");
    const before = backend.read.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(backend.read.mock.calls.length).toBe(before);
    // A completed transfer leaves the arming to the adapter: the consult leg's end disarms it.
    expect(armed.filter((entry) => entry === null)).toEqual([]);
  });

  it.each<[TransferView["status"], boolean]>([
    ["failed", true],
    ["returned", true],
    ["no_answer", true],
    ["caller_gone", true],
    ["completed", false],
  ])("stops at %s (disarming: %s)", async (status, disarms) => {
    const { controller, backend, reads, armed, phase } = setup();
    reads.push(view(status, { failure: status === "failed" ? "provider_rejected" : null }));
    await controller.start(CALL, "warm", ANN, "Ann");
    await vi.advanceTimersByTimeAsync(1000);
    expect(phase()).toBe(status);
    expect(armed.at(-1) === null).toBe(disarms);
    await vi.advanceTimersByTimeAsync(5000);
    expect(backend.read).toHaveBeenCalledTimes(1);
  });

  it("ignores a view of another transfer", async () => {
    const { controller, reads, phase } = setup();
    reads.push(view("completed", { transferId: "t-0" }), view("target_answered"));
    await controller.start(CALL, "warm", ANN, "Ann");
    await vi.advanceTimersByTimeAsync(1000);
    expect(phase()).toBe("requested");
  });

  it("maps a refused start to its text and disarms", async () => {
    const { controller, backend, armed } = setup();
    backend.start.mockRejectedValueOnce(new ApiError(409, { error: "warm_transfer_unavailable" }));
    await controller.start(CALL, "warm", ANN, "Ann");
    expect(controller.getState()).toMatchObject({
      phase: "failed",
      failure: "invalid_state",
      error: "Talk first isn't available on this call. Use Transfer now.",
      busy: false,
    });
    expect(armed).toEqual([null]);
  });

  it.each<[string, TransferableCall | null, string]>([
    ["no call", null, "This call can't be transferred."],
    ["no routed call key", { ...CALL, routedCallKey: undefined }, "This call can't be transferred."],
    ["no call-control id", { ...CALL, telnyxCallControlId: undefined }, "This call can't be transferred."],
    [
      "no RTC call id",
      { ...CALL, telnyxRtcCallId: undefined },
      "This calling client cannot verify its RTC device identity. Use the updated web or desktop WebRTC app to transfer.",
    ],
  ])("refuses to start with %s", async (_name, call, text) => {
    const { controller, backend } = setup();
    await controller.start(call, "blind", ANN, "Ann");
    expect(controller.getState()).toMatchObject({ phase: "failed", error: text });
    expect(backend.start).not.toHaveBeenCalled();
  });

  it("refuses to start on a phone that cannot transfer, with its reason", async () => {
    const { controller, backend } = setup(NO_LEG_CAPABILITIES.transfer);
    await controller.start(CALL, "blind", ANN, "Ann");
    expect(controller.getState()).toMatchObject({ phase: "failed", error: "Transfer needs the browser phone." });
    expect(backend.start).not.toHaveBeenCalled();
  });

  it.each<[string, TransferView[], TransferView[], TransferPhase]>([
    ["a failure shown during the call", [view("failed")], [], "idle"],
    ["a failure that comes after the call", [], [view("failed")], "idle"],
    ["a transfer that went through", [view("completed", { mode: "blind" })], [], "completed"],
    ["a transfer still going on", [], [view("started", { mode: "blind" })], "started"],
    ["a transfer that goes through after the call", [], [view("completed", { mode: "blind" })], "completed"],
  ])("when the call ends, forgets %s but keeps what went through", async (_name, before, after, phase) => {
    const { controller, reads } = setup();
    reads.push(...before);
    await controller.start(CALL, "blind", ANN, "Ann");
    await vi.advanceTimersByTimeAsync(before.length * 1000);
    controller.callChanged({ status: "ended", callId: "c-1", direction: "inbound", remote: "+1", startedAt: "", endedAt: "", reason: "remote" });
    reads.push(...after);
    await vi.advanceTimersByTimeAsync(after.length * 1000);
    expect(controller.getState().phase).toBe(phase);
  });

  it("ignores a second start while one runs, and forgets the transfer when another call comes", async () => {
    const { controller, backend, armed } = setup();
    await controller.start(CALL, "warm", ANN, "Ann");
    await controller.start(CALL, "blind", ANN, "Ann");
    expect(backend.start).toHaveBeenCalledTimes(1);
    const base = { direction: "inbound" as const, remote: "+1", startedAt: "", muted: false, status: "connected" as const };
    controller.callChanged({ ...base, callId: "consult-1", routedCallKey: "rk-1", transferId: "t-1" });
    expect(controller.getState().phase).toBe("requested");
    controller.callChanged({ status: "idle" });
    expect(controller.getState().phase).toBe("requested");
    controller.callChanged({ ...base, callId: "c-9", routedCallKey: "rk-9" });
    expect(controller.getState().phase).toBe("idle");
    expect(armed.at(-1)).toBeNull();
    await vi.advanceTimersByTimeAsync(5000);
    expect(backend.read).not.toHaveBeenCalled();
  });

  it("lets an outcome be dismissed, but not a running transfer", async () => {
    const { controller, reads } = setup();
    reads.push(view("no_answer"));
    await controller.start(CALL, "blind", ANN, "Ann");
    controller.dismiss();
    expect(controller.getState().phase).toBe("requested");
    await vi.advanceTimersByTimeAsync(1000);
    controller.dismiss();
    expect(controller.getState().phase).toBe("idle");
  });
});

describe("transfer texts", () => {
  it.each<[TransferFailure | null, boolean, string]>([
    ["not_on_call", false, "You're not on this call."],
    ["call_not_answered", false, "Answer the call before transferring it."],
    ["external_not_allowed", false, "Transfers to outside numbers aren't turned on for this workspace."],
    ["rate_limited", false, "Too many transfers to outside numbers in the last hour. Try again later."],
    ["call_not_found", false, "This call has already ended."],
    ["call_not_active", false, "This call has already ended."],
    ["transfer_in_progress", false, "A transfer is already in progress."],
    ["target_not_found", false, `${ANN_TEXT} couldn't be found.`],
    ["target_unavailable", false, `${ANN_TEXT} isn't available right now.`],
    ["target_is_self", false, "You can't transfer a call to yourself."],
    ["target_invalid", false, "That number can't take a transfer."],
    ["caller_gone", false, "The caller hung up."],
    ["invalid_state", true, "Talk first isn't available on this call. Use Transfer now."],
    ["invalid_state", false, "Transfer didn't go through. You're still on the call."],
    ["provider_rejected", false, "Transfer didn't go through. You're still on the call."],
    ["provider_unavailable", false, "Transfer didn't go through. You're still on the call."],
    [null, false, "Transfer didn't go through. You're still on the call."],
  ])("%s (warm start: %s)", (failure, warm, text) => {
    expect(failureText(failure, "Ann", warm)).toBe(text);
  });

  it("names an unnamed target", () => {
    expect(failureText("target_not_found", null, false)).toBe("That person couldn't be found.");
    expect(failureText("target_unavailable", null, false)).toBe("That person isn't available right now.");
  });

  it.each<[string, unknown, TransferFailure | null]>([
    ["a known error code", new ApiError(409, { error: "target_unavailable" }), "target_unavailable"],
    ["the warm transfer code", new ApiError(409, { error: "warm_transfer_unavailable" }), "invalid_state"],
    ["the body's failure", new ApiError(502, { error: "upstream", failure: "provider_unavailable" }), "provider_unavailable"],
    ["an unknown code", new ApiError(500, { error: "boom" }), null],
    ["a network error", new TypeError("Failed to fetch"), null],
  ])("reads the failure of %s", (_name, error, failure) => {
    expect(failureOfError(error)).toBe(failure);
  });

  it.each<[TransferPhase, "blind" | "warm", string | null]>([
    ["idle", "warm", null],
    ["starting", "warm", `Calling ${ANN_TEXT}…`],
    ["requested", "warm", `Calling ${ANN_TEXT}…`],
    ["consulting", "warm", `Calling ${ANN_TEXT}…`],
    ["starting", "blind", `Transferring to ${ANN_TEXT}…`],
    ["requested", "blind", `Transferring to ${ANN_TEXT}…`],
    ["started", "blind", `Transferring to ${ANN_TEXT}…`],
    ["target_answered", "warm", `Talking with ${ANN_TEXT}`],
    ["completed", "warm", `Handed off to ${ANN_TEXT}.`],
    ["completed", "blind", `Transferred to ${ANN_TEXT}.`],
    ["no_answer", "warm", `${ANN_TEXT} didn't answer. You're back with the caller.`],
    ["returned", "warm", "You're back with the caller."],
    ["caller_gone", "blind", "The caller hung up."],
    ["timed_out", "warm", "The transfer timed out. You're still on the call."],
  ])("status of %s (%s)", (phase, mode, text) => {
    expect(transferStatus(phase, mode, "Ann", null)?.text ?? null).toBe(text);
  });

  it("calls an unnamed target the target", () => {
    expect(transferStatus("consulting", "warm", null, null)?.text).toBe("Calling the target…");
  });
});
