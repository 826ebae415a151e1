// The call rules the application keeps around whichever adapter runs: when dialling is allowed,
// how the dialled text becomes a number, and which failure of a call action the user is shown.

import { MicrophoneError } from "../call-audio/microphone-error";
import { CallInProgressError } from "./call-in-progress-error";
import type { ConfigSource, LineStartupState } from "./line-startup";
import { dtmfDigits } from "./dtmf";
import { type DialNumber, NUMBER_RULES_UNAVAILABLE_TEXT, normaliseDialNumber } from "@/shared/phone-numbers/phone-number";
import { StateCell } from "@/shared/state/state-cell";
import type { TelephonyAdapter, TelephonyCallState } from "./types";
import { IDLE_CALL, isActiveCall } from "./types";

export const WRAP_UP_TEXT = "Finish wrap-up to get your next call";

export const ACTION_FAILURE_TEXTS = {
  accept: "Could not answer the call.",
  hangup: "Could not end the call.",
  mute: "Could not mute the call.",
  unmute: "Could not unmute the call.",
  hold: "Could not hold the call.",
  resume: "Could not resume the call.",
  keypad: "Could not send the keypad tone.",
} as const;

export type CallAction = keyof typeof ACTION_FAILURE_TEXTS;

const DIALLABLE_SOURCES: ReadonlySet<ConfigSource> = new Set(["provisioned", "env-fallback", "n/a"]);

export interface CallControllerState {
  call: TelephonyCallState;
  // A failed call action, shown while the call it concerned is current.
  actionError: string | null;
  // What the dialler says about the last dial attempt (not a failed call: that is the call's).
  dialError: string | null;
  // The keypad digits sent during the current call, in order, for the keypad to echo.
  digitsSent: string;
}

export interface CallControllerDeps {
  adapter: TelephonyAdapter;
  line: Pick<{ getState(): LineStartupState }, "getState">;
  wrapUpRequired?: () => boolean;
  log?: Pick<Console, "warn">;
}

export function canDial(call: TelephonyCallState, line: LineStartupState): boolean {
  return !isActiveCall(call) && DIALLABLE_SOURCES.has(line.configSource) && line.registration.status === "registered";
}

export class CallController {
  private readonly cell = new StateCell<CallControllerState>({ call: IDLE_CALL, actionError: null, dialError: null, digitsSent: "" });
  private acceptingCallId: string | null = null;
  private readonly log: Pick<Console, "warn">;
  private unsubscribe: (() => void) | null = null;

  constructor(private readonly deps: CallControllerDeps) {
    this.log = deps.log ?? console;
  }

  // Starts following the adapter's calls (once).
  start(): void {
    this.unsubscribe ??= this.deps.adapter.onCallState((call) => this.callChanged(call));
  }

  getState(): CallControllerState {
    return this.cell.get();
  }

  subscribe(listener: (state: CallControllerState) => void): () => void {
    return this.cell.subscribe(listener);
  }

  dispose(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
  }

  canDial(): boolean {
    return canDial(this.cell.get().call, this.deps.line.getState());
  }

  // Places a call to the typed text; resolves false when nothing was dialled.
  async dial(input: string): Promise<boolean> {
    if (this.deps.wrapUpRequired?.()) {
      this.update({ dialError: WRAP_UP_TEXT });
      return false;
    }
    if (input.trim() === "" || !this.canDial()) return false;
    let number: DialNumber;
    try {
      number = await normaliseDialNumber(input);
    } catch (error) {
      this.log.warn("[telephony] the number rules could not be loaded", error);
      this.update({ dialError: NUMBER_RULES_UNAVAILABLE_TEXT });
      return false;
    }
    // Another dial may have started while the number was read.
    if (!this.canDial()) return false;
    if (!number.ok) {
      this.update({ dialError: number.text });
      return false;
    }
    this.update({ dialError: null });
    try {
      await this.deps.adapter.placeCall(number.number);
      return true;
    } catch (error) {
      if (error instanceof MicrophoneError || error instanceof CallInProgressError) this.update({ dialError: error.message });
      else this.log.warn("[telephony] placing the call failed", error);
      return false;
    }
  }

  clearDialError(): void {
    if (this.cell.get().dialError !== null) this.update({ dialError: null });
  }

  // The user's session ended: the call that ended is theirs (how it ended, whether it had a
  // microphone), not the next user's. A call still live is left to the sign-out that ends it.
  forgetEndedCall(): void {
    if (this.cell.get().call.status === "ended") this.update({ call: IDLE_CALL, actionError: null, digitsSent: "" });
  }

  async accept(): Promise<void> {
    const call = this.cell.get().call;
    if (call.status !== "ringing" || call.direction !== "inbound") return;
    // Never a second accept for the same call while one runs.
    if (this.acceptingCallId === call.callId) return;
    this.acceptingCallId = call.callId;
    try {
      await this.run("accept", () => this.deps.adapter.accept());
    } finally {
      if (this.acceptingCallId === call.callId) this.acceptingCallId = null;
    }
  }

  hangup(): Promise<void> {
    return this.run("hangup", () => this.deps.adapter.hangup());
  }

  setMuted(muted: boolean): Promise<void> {
    return this.run(muted ? "mute" : "unmute", () => this.deps.adapter.setMuted(muted));
  }

  setHeld(held: boolean): Promise<void> {
    return this.run(held ? "hold" : "resume", () => this.deps.adapter.setHeld(held));
  }

  sendDtmf(digits: string): Promise<void> {
    const sent = dtmfDigits(digits);
    if (sent !== "" && isActiveCall(this.cell.get().call)) this.update({ digitsSent: this.cell.get().digitsSent + sent });
    return this.run("keypad", () => this.deps.adapter.sendDtmf(digits));
  }

  dismissActionError(): void {
    this.update({ actionError: null });
  }

  private async run(action: CallAction, operation: () => Promise<void>): Promise<void> {
    const before = this.currentCallId();
    try {
      await operation();
    } catch (error) {
      this.log.warn(`[telephony] ${action} failed`, error);
      if (this.currentCallId() !== before) return;
      this.update({ actionError: error instanceof MicrophoneError ? error.message : ACTION_FAILURE_TEXTS[action] });
    }
  }

  private currentCallId(): string | null {
    const call = this.cell.get().call;
    return isActiveCall(call) ? call.callId : null;
  }

  private callChanged(call: TelephonyCallState): void {
    const previous = this.cell.get().call;
    const previousId = isActiveCall(previous) ? previous.callId : null;
    const nextId = isActiveCall(call) ? call.callId : null;
    // A call that starts, ends or is replaced takes the last action's failure and its digits with it.
    const changed = previousId !== nextId;
    this.update({
      call,
      ...(changed ? { actionError: null, digitsSent: "" } : {}),
      ...(changed && nextId !== null ? { dialError: null } : {}),
    });
  }

  private update(patch: Partial<CallControllerState>): void {
    this.cell.set({ ...this.cell.get(), ...patch });
  }
}
