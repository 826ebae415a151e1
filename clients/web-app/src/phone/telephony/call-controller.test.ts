import { describe, expect, it, vi } from "vitest";
import { MicrophoneError } from "../call-audio/microphone-error";
import { CallInProgressError } from "./call-in-progress-error";
import { CallController, WRAP_UP_TEXT } from "./call-controller";
import type { LineStartupState } from "./line-startup";
import { ScriptedAdapter } from "./testing/scripted-adapter";
import type { ActiveCall, TelephonyCallState } from "./types";

const readyLine: LineStartupState = {
  configSource: "provisioned",
  lineConfig: null,
  callerNumber: null,
  seatId: "s",
  registration: { status: "registered" },
  registrationRetry: { attempt: 0, nextAt: null, exhausted: false },
  loginUnreachable: false,
  othersCall: false,
};

const ringing: ActiveCall = {
  callId: "in-1",
  direction: "inbound",
  remote: "+15551234567",
  startedAt: "2024-01-01T00:00:00Z",
  status: "ringing",
  muted: false,
};

function setup(line: Partial<LineStartupState> = {}, wrapUp = false) {
  const adapter = new ScriptedAdapter();
  const controller = new CallController({
    adapter,
    line: { getState: () => ({ ...readyLine, ...line }) },
    wrapUpRequired: () => wrapUp,
    log: { warn: () => {} },
  });
  controller.start();
  return { adapter, controller };
}

describe("dialling", () => {
  it.each<[string, Partial<LineStartupState>, boolean]>([
    ["a registered provisioned line", {}, true],
    ["a line from the environment", { configSource: "env-fallback" }, true],
    ["a line still registering", { registration: { status: "registering" } }, false],
    ["no line", { configSource: "no-line" }, false],
    ["a line that could not be loaded", { configSource: "unavailable" }, false],
  ])("is allowed on %s: %s", async (_name, line, allowed) => {
    const { adapter, controller } = setup(line);
    const place = vi.spyOn(adapter, "placeCall");
    await controller.dial("(555) 123-4567");
    expect(place.mock.calls).toEqual(allowed ? [["+15551234567"]] : []);
  });

  it("quotes a number that does not normalise, and refuses to dial during a wrap-up", async () => {
    const { controller } = setup();
    await controller.dial(" 12 ");
    expect(controller.getState().dialError).toBe('"12" doesn\'t look like a dialable number.');
    const wrapping = setup({}, true).controller;
    await wrapping.dial("+15551234567");
    expect(wrapping.getState().dialError).toBe(WRAP_UP_TEXT);
  });

  it.each([
    ["a microphone failure", new MicrophoneError("missing", "linux"), "No microphone was found. Connect a headset or microphone, then try again."],
    ["a call already in progress", new CallInProgressError(), "A call is already in progress."],
  ])("shows %s of the dial in its own words", async (_name, error, text) => {
    const { adapter, controller } = setup();
    vi.spyOn(adapter, "placeCall").mockRejectedValue(error);
    expect(await controller.dial("+15551234567")).toBe(false);
    expect(controller.getState().dialError).toBe(text);
  });
});

describe("call actions", () => {
  it.each([
    ["accept", (c: CallController) => c.accept(), "accept", "Could not answer the call."],
    ["hold", (c: CallController) => c.setHeld(true), "setHeld", "Could not hold the call."],
    ["resume", (c: CallController) => c.setHeld(false), "setHeld", "Could not resume the call."],
    ["mute", (c: CallController) => c.setMuted(true), "setMuted", "Could not mute the call."],
    ["unmute", (c: CallController) => c.setMuted(false), "setMuted", "Could not unmute the call."],
    ["hang up", (c: CallController) => c.hangup(), "hangup", "Could not end the call."],
    ["keypad", (c: CallController) => c.sendDtmf("1"), "sendDtmf", "Could not send the keypad tone."],
  ] as const)("a failed %s shows its text while the call is current", async (_name, act, method, text) => {
    const { adapter, controller } = setup();
    adapter.call.set(ringing);
    vi.spyOn(adapter, method).mockRejectedValue(new Error("nope"));
    await act(controller);
    expect(controller.getState().actionError).toBe(text);
    adapter.call.set({ ...ringing, callId: "in-2" });
    expect(controller.getState().actionError).toBeNull();
  });

  it("shows nothing when the call changed before the action failed", async () => {
    const { adapter, controller } = setup();
    adapter.call.set(ringing);
    vi.spyOn(adapter, "setHeld").mockImplementation(async () => {
      adapter.call.set({ ...ringing, status: "ended", reason: "remote", endedAt: "x" } as never);
      throw new Error("late");
    });
    await controller.setHeld(true);
    expect(controller.getState().actionError).toBeNull();
  });

  it("keeps the digits sent during a call for the keypad to echo, and forgets them with the call", async () => {
    const { adapter, controller } = setup();
    const connected: ActiveCall = { ...ringing, status: "connected" };
    await controller.sendDtmf("9");
    expect(controller.getState().digitsSent).toBe("");
    adapter.call.set(connected);
    for (const digits of ["1", "2", " #x", ""]) await controller.sendDtmf(digits);
    expect(controller.getState().digitsSent).toBe("12#");
    adapter.call.set({ ...connected, status: "held" });
    expect(controller.getState().digitsSent).toBe("12#");
    adapter.call.set({ ...connected, callId: "in-2" });
    expect(controller.getState().digitsSent).toBe("");
  });

  it("never accepts the same call twice while an accept runs", async () => {
    const { adapter, controller } = setup();
    adapter.call.set(ringing);
    let finish: () => void = () => {};
    const accept = vi.spyOn(adapter, "accept").mockImplementation(() => new Promise<void>((resolve) => (finish = resolve)));
    const first = controller.accept();
    const second = controller.accept();
    finish();
    await Promise.all([first, second]);
    expect(accept).toHaveBeenCalledTimes(1);
  });
});

describe("a session that ends", () => {
  it.each<[string, TelephonyCallState, TelephonyCallState["status"]]>([
    ["forgets the call that ended", { ...ringing, status: "ended", reason: "remote", endedAt: "x", audioUnavailable: true }, "idle"],
    ["leaves a live call to the sign-out that ends it", { ...ringing, status: "connected", audioUnavailable: true }, "connected"],
    ["leaves no call as none", { status: "idle" }, "idle"],
  ])("%s", (_name, call, status) => {
    const { adapter, controller } = setup();
    adapter.call.set(call);
    controller.forgetEndedCall();
    expect(controller.getState().call.status).toBe(status);
  });

  it("shows the next user's own call again", () => {
    const { adapter, controller } = setup();
    adapter.call.set({ ...ringing, status: "ended", reason: "remote", endedAt: "x" });
    controller.forgetEndedCall();
    adapter.call.set({ ...ringing, callId: "in-2", status: "ended", reason: "failed", endedAt: "y" });
    expect(controller.getState().call).toMatchObject({ callId: "in-2", status: "ended" });
  });
});
