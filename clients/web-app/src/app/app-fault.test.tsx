// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { StateCell } from "@/shared/state/state-cell";
import { TelephonyContext } from "@/phone/telephony/telephony-context";
import type { CallControllerState } from "@/phone/telephony/call-controller";
import type { TelephonyRuntime } from "@/phone/telephony/telephony-runtime";
import { IDLE_CALL, type TelephonyCallState } from "@/phone/telephony/types";
import { AppFaultBoundary } from "./app-fault";

const FAULT = "Cannot read properties of undefined (reading 'seatId')";

function Shell(): never {
  throw new TypeError(FAULT);
}

const IN_CALL: TelephonyCallState = {
  status: "connected",
  callId: "c1",
  direction: "outbound",
  remote: "+14155550100",
  startedAt: "2026-12-15T16:00:00.000Z",
  muted: false,
};

// The page's calls as the fault's page sees them: a call state and its hang-up.
function telephony(call: TelephonyCallState) {
  const cell = new StateCell({ call } as CallControllerState);
  const hangup = vi.fn(async () => cell.set({ ...cell.get(), call: IDLE_CALL }));
  const controller = { getState: () => cell.get(), subscribe: (listener: () => void) => cell.subscribe(listener), hangup };
  // The signed-in user's own line and call.
  const own = { othersCall: false };
  const line = { getState: () => own, subscribe: () => () => {} };
  return { runtime: { controller, line } as unknown as TelephonyRuntime, hangup };
}

function renderFault(call: TelephonyCallState) {
  const { runtime, hangup } = telephony(call);
  vi.spyOn(console, "error").mockImplementation(() => {});
  // As the application holds its routes.
  render(
    <TelephonyContext.Provider value={runtime}>
      <AppFaultBoundary resetKey="/">
        <Shell />
      </AppFaultBoundary>
    </TelephonyContext.Provider>,
  );
  return { hangup };
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("a fault while the page draws itself outside a screen", () => {
  it("says so in a person's words, never the fault's text, and offers a reload", async () => {
    renderFault(IDLE_CALL);
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong.Velmara ran into a problem and can't show this page. Reload to carry on.");
    expect(document.body.textContent).not.toContain(FAULT);
    expect(screen.getByRole("button", { name: "Reload" })).toBeTruthy();
  });

  it("during a call, offers to end the call first, then the reload", async () => {
    const { hangup } = renderFault(IN_CALL);
    expect(screen.getByRole("alert").textContent).toContain("Your call goes on: end it here, then reload.");
    expect(screen.queryByRole("button", { name: "Reload" })).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "End call" }));
    expect(hangup).toHaveBeenCalledTimes(1);
    expect(await screen.findByRole("button", { name: "Reload" })).toBeTruthy();
  });
});
