// A line and calls without any telephony underneath: for a browser build with no provider, and
// for screens under test.

import { type Clock, isoNow, systemClock } from "@/shared/time/clock";
import { dtmfDigits } from "./dtmf";
import { StateCell } from "@/shared/state/state-cell";
import type {
  ActiveCall,
  TelephonyAdapter,
  TelephonyCapabilities,
  TelephonyCallState,
  TelephonyRegistrationState,
} from "./types";
import { IDLE_CALL, NO_LEG_CAPABILITIES, NOT_OFFERED, UNREGISTERED, isActiveCall } from "./types";

export class StubTelephony implements TelephonyAdapter {
  readonly mode = "stub" as const;
  readonly capabilities: TelephonyCapabilities = {
    ...NO_LEG_CAPABILITIES,
    firstWordHold: NOT_OFFERED,
    lineConfig: NOT_OFFERED,
    webRtcLogin: NOT_OFFERED,
  };
  readonly digits: string[] = [];
  private readonly registration = new StateCell<TelephonyRegistrationState>(UNREGISTERED);
  private readonly call = new StateCell<TelephonyCallState>(IDLE_CALL);
  private readonly timers = new Set<unknown>();

  constructor(private readonly clock: Clock = systemClock) {}

  async register(): Promise<void> {
    this.registration.set({ status: "registering" });
    this.later(350, () => this.registration.set({ status: "registered", expires: 300 }));
  }

  async unregister(): Promise<void> {
    this.clearTimers();
    this.registration.set(UNREGISTERED);
  }

  async placeCall(number: string): Promise<void> {
    const callId = `stub-${this.clock.now()}`;
    this.call.set({
      callId,
      direction: "outbound",
      remote: number.trim(),
      startedAt: isoNow(this.clock),
      status: "dialing",
      muted: false,
      provider: "telnyx",
      providerCallId: callId,
    });
    this.later(500, () => this.advance(callId, "dialing", (call) => ({ ...call, status: "ringing" })));
    this.later(1_100, () =>
      this.advance(callId, "ringing", (call) => ({ ...call, status: "connected", connectedAt: isoNow(this.clock) })),
    );
  }

  async accept(): Promise<void> {
    const call = this.call.get();
    if (call.status === "ringing") this.call.set({ ...call, status: "connected", connectedAt: isoNow(this.clock) });
  }

  async hangup(): Promise<void> {
    const call = this.call.get();
    if (!isActiveCall(call)) return;
    const { muted: _muted, heldAt: _heldAt, ...rest } = call;
    this.call.set({ ...rest, status: "ended", reason: "local", endedAt: isoNow(this.clock) });
  }

  async setMuted(muted: boolean): Promise<void> {
    const call = this.call.get();
    if (isActiveCall(call)) this.call.set({ ...call, muted });
  }

  async setHeld(held: boolean): Promise<void> {
    const call = this.call.get();
    if (held && call.status === "connected") this.call.set({ ...call, status: "held", heldAt: isoNow(this.clock) });
    if (!held && call.status === "held") {
      const { heldAt: _heldAt, ...rest } = call;
      this.call.set({ ...rest, status: "connected" });
    }
  }

  async sendDtmf(digits: string): Promise<void> {
    this.digits.push(...dtmfDigits(digits));
  }

  onRegistrationState(listener: (state: TelephonyRegistrationState) => void): () => void {
    return this.registration.subscribe(listener);
  }

  onCallState(listener: (state: TelephonyCallState) => void): () => void {
    return this.call.subscribe(listener);
  }

  private advance(callId: string, from: ActiveCall["status"], next: (call: ActiveCall) => ActiveCall): void {
    const call = this.call.get();
    if (isActiveCall(call) && call.callId === callId && call.status === from) this.call.set(next(call));
  }

  private later(ms: number, action: () => void): void {
    const handle = this.clock.setTimeout(() => {
      this.timers.delete(handle);
      action();
    }, ms);
    this.timers.add(handle);
  }

  private clearTimers(): void {
    this.timers.forEach((handle) => this.clock.clearTimeout(handle));
    this.timers.clear();
  }
}
