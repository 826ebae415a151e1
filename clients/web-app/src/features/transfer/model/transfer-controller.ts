// One transfer of the current call at a time: started here, driven by the back-end, followed by
// polling until it ends, and resolved by the user ("Hand off", "Come back"). The adapter is armed
// so that it recognises the consult leg the back-end rings back.

import { type Clock, systemClock } from "@/shared/time/clock";
import type { TransferMode } from "@/phone/telephony/leg-arming";
import { StateCell } from "@/shared/state/state-cell";
import { type TelephonyCallState, type TelephonyCapabilities, type TransferLegs, isActiveCall } from "@/phone/telephony/types";
import type { StartTransferBody, TransferAction, TransferTargetRef, TransferView } from "@/contracts/api/transfer.schemas";
import {
  CANNOT_TRANSFER_TEXT,
  NO_RTC_IDENTITY_TEXT,
  TIMED_OUT_TEXT,
  type TransferFailure,
  type TransferPhase,
  failureOfError,
  failureText,
  knownFailure,
} from "./transfer-texts";

export const POLL_INTERVAL_MS = 1_000;
export const TRANSFER_DEADLINE_MS = 60_000;

const TERMINAL: ReadonlySet<TransferPhase> = new Set(["completed", "returned", "no_answer", "caller_gone", "failed"]);
const ACTIVE: ReadonlySet<TransferPhase> = new Set(["starting", "requested", "started", "consulting", "target_answered"]);
const DISARMING: ReadonlySet<TransferPhase> = new Set(["failed", "returned", "no_answer", "caller_gone"]);

export function isTransferActive(phase: TransferPhase): boolean {
  return ACTIVE.has(phase);
}

export interface TransferState {
  phase: TransferPhase;
  mode: TransferMode | null;
  target: TransferTargetRef | null;
  targetName: string | null;
  transferId: string | null;
  routedCallKey: string | null;
  // The call the transfer was asked for (its consult leg is another call of the same transfer).
  callId: string | null;
  failure: TransferFailure | null;
  error: string | null;
  busy: boolean;
}

export const IDLE_TRANSFER: TransferState = Object.freeze({
  phase: "idle",
  mode: null,
  target: null,
  targetName: null,
  transferId: null,
  routedCallKey: null,
  callId: null,
  failure: null,
  error: null,
  busy: false,
}) as TransferState;

export interface TransferBackend {
  start(body: StartTransferBody): Promise<{ transfer: TransferView; consultToken?: string }>;
  resolve(transferId: string, action: TransferAction, routedCallKey: string): Promise<{ transfer: TransferView }>;
  read(transferId: string, routedCallKey: string): Promise<{ transfer: TransferView }>;
}

export interface TransferArmingPort {
  readonly capabilities: Pick<TelephonyCapabilities, "transfer">;
}

export interface TransferControllerDeps {
  backend: TransferBackend;
  adapter: TransferArmingPort;
  hasAccessToken: () => boolean;
  newId?: () => string;
  clock?: Clock;
}

// The call as the transfer needs it.
export interface TransferableCall {
  callId: string;
  routedCallKey?: string;
  telnyxCallControlId?: string;
  telnyxRtcCallId?: string;
}

export class TransferController {
  private readonly cell = new StateCell<TransferState>(IDLE_TRANSFER);
  private readonly clock: Clock;
  private readonly newId: () => string;
  private pollTimer: unknown = null;
  private deadlineTimer: unknown = null;
  // Advanced whenever polling stops, so that a read already under way is not applied.
  private pollGeneration = 0;
  // Once the target answered, this transfer never times out.
  private answered = false;
  // Whether a call is on the stage; without one, only a transfer that went through stays to be read.
  private callLive = true;

  constructor(private readonly deps: TransferControllerDeps) {
    this.clock = deps.clock ?? systemClock;
    this.newId = deps.newId ?? (() => crypto.randomUUID());
  }

  getState(): TransferState {
    return this.cell.get();
  }

  subscribe(listener: (state: TransferState) => void): () => void {
    return this.cell.subscribe(listener);
  }

  async start(call: TransferableCall | null, mode: TransferMode, target: TransferTargetRef, targetName: string | null): Promise<void> {
    const current = this.cell.get();
    if (current.busy || ACTIVE.has(current.phase)) return;
    this.stopPolling();
    const chosen = { ...IDLE_TRANSFER, mode, target, targetName, callId: call?.callId ?? null };
    const can = this.deps.adapter.capabilities.transfer;
    if (!can.available) {
      this.cell.set({ ...chosen, phase: "failed", error: can.reason });
      return;
    }
    if (!call || !this.deps.hasAccessToken() || !call.routedCallKey || !call.telnyxCallControlId) {
      this.cell.set({ ...chosen, routedCallKey: call?.routedCallKey ?? null, phase: "failed", error: CANNOT_TRANSFER_TEXT });
      return;
    }
    if (!call.telnyxRtcCallId) {
      this.cell.set({ ...chosen, routedCallKey: call.routedCallKey, phase: "failed", error: NO_RTC_IDENTITY_TEXT });
      return;
    }
    const transferId = this.newId();
    const routedCallKey = call.routedCallKey;
    this.answered = false;
    this.cell.set({ ...chosen, phase: "starting", transferId, routedCallKey, busy: true });
    try {
      const reply = await this.deps.backend.start({
        transferId,
        routedCallKey,
        mode,
        target,
        agentLegId: call.telnyxCallControlId,
        agentRtcCallId: call.telnyxRtcCallId,
      });
      if (this.cell.get().transferId !== transferId) return;
      this.legs()?.armTransfer({
        transferId,
        mode,
        routedCallKey,
        ...(reply.consultToken ? { consultToken: reply.consultToken } : {}),
      });
      this.settle(transferId, reply.transfer, mode === "warm");
    } catch (error) {
      if (this.cell.get().transferId !== transferId) return;
      this.legs()?.disarmTransfer();
      const failure = failureOfError(error);
      this.update({ phase: "failed", failure, error: failureText(failure, targetName, mode === "warm"), busy: false });
      if (this.endsWithCall(this.cell.get())) this.forget();
    }
  }

  // "Hand off".
  complete(): Promise<void> {
    return this.resolve("complete");
  }

  // "Come back".
  comeBack(): Promise<void> {
    return this.resolve("return");
  }

  // "Done" or "Back": forgets an outcome; nothing happens while a transfer runs.
  dismiss(): void {
    const current = this.cell.get();
    if (current.busy || ACTIVE.has(current.phase)) return;
    this.cell.set(IDLE_TRANSFER);
  }

  // Every call record of the adapter. Another call than the transfer's takes the transfer away;
  // with no call at all only a transfer that went through (or may yet) stays: a call's errors end
  // with the call.
  callChanged(call: TelephonyCallState): void {
    this.callLive = isActiveCall(call);
    const current = this.cell.get();
    if (current.phase === "idle") return;
    if (!isActiveCall(call)) {
      if (this.endsWithCall(current)) this.forget();
      return;
    }
    const same =
      call.callId === current.callId ||
      (current.routedCallKey !== null && call.routedCallKey === current.routedCallKey) ||
      (current.transferId !== null && call.transferId === current.transferId);
    if (!same) this.forget();
  }

  dispose(): void {
    this.stopPolling();
    if (ACTIVE.has(this.cell.get().phase)) this.legs()?.disarmTransfer();
  }

  private endsWithCall(state: TransferState): boolean {
    return !this.callLive && !state.busy && !ACTIVE.has(state.phase) && state.phase !== "completed" && state.phase !== "idle";
  }

  private forget(): void {
    this.stopPolling();
    this.legs()?.disarmTransfer();
    this.cell.set(IDLE_TRANSFER);
  }

  private async resolve(action: TransferAction): Promise<void> {
    const current = this.cell.get();
    if (!ACTIVE.has(current.phase) || current.busy || !current.transferId || !current.routedCallKey) return;
    const { transferId, routedCallKey } = current;
    this.stopPolling();
    this.update({ busy: true, error: null });
    try {
      const reply = await this.deps.backend.resolve(transferId, action, routedCallKey);
      if (this.cell.get().transferId !== transferId) return;
      this.settle(transferId, reply.transfer, false);
    } catch (error) {
      if (this.cell.get().transferId !== transferId) return;
      // The transfer goes on as far as the user knows; the next read tells how it stands.
      this.update({ busy: false, error: failureText(failureOfError(error), current.targetName, false) });
      this.startPolling(transferId);
    }
  }

  private settle(transferId: string, view: TransferView, warmStarting: boolean): void {
    if (!this.apply(transferId, view, warmStarting)) return;
    if (!TERMINAL.has(view.status)) this.startPolling(transferId);
  }

  // Applies a view of this transfer; false when it belongs to another one.
  private apply(transferId: string, view: TransferView, warmStarting: boolean): boolean {
    const current = this.cell.get();
    if (current.transferId !== transferId || view.transferId !== transferId) return false;
    const phase = view.status;
    const failure = phase === "failed" ? knownFailure(view.failure) : null;
    const { name, ...target } = view.target;
    const targetName = name || current.targetName;
    this.cell.set({
      ...current,
      phase,
      mode: view.mode,
      target: target as TransferTargetRef,
      targetName,
      failure,
      error: phase === "failed" ? failureText(failure, targetName, warmStarting) : null,
      busy: false,
    });
    if (DISARMING.has(phase)) this.legs()?.disarmTransfer();
    if (phase === "target_answered" && !this.answered) {
      this.answered = true;
      this.clearDeadline();
    }
    if (TERMINAL.has(phase)) this.stopPolling();
    if (this.endsWithCall(this.cell.get())) this.forget();
    return true;
  }

  private startPolling(transferId: string): void {
    this.stopPolling();
    const generation = this.pollGeneration;
    if (!this.answered && this.cell.get().phase !== "target_answered") {
      this.deadlineTimer = this.clock.setTimeout(() => this.timedOut(transferId, generation), TRANSFER_DEADLINE_MS);
    }
    this.schedulePoll(transferId, generation);
  }

  private schedulePoll(transferId: string, generation: number): void {
    this.pollTimer = this.clock.setTimeout(() => void this.poll(transferId, generation), POLL_INTERVAL_MS);
  }

  private async poll(transferId: string, generation: number): Promise<void> {
    this.pollTimer = null;
    const routedCallKey = this.cell.get().routedCallKey;
    if (generation !== this.pollGeneration || !routedCallKey) return;
    let view: TransferView | null = null;
    try {
      view = (await this.deps.backend.read(transferId, routedCallKey)).transfer;
    } catch {
      // A failed read is simply tried again.
    }
    if (generation !== this.pollGeneration) return;
    if (view && !this.apply(transferId, view, false)) return;
    if (generation !== this.pollGeneration) return;
    this.schedulePoll(transferId, generation);
  }

  private timedOut(transferId: string, generation: number): void {
    this.deadlineTimer = null;
    if (generation !== this.pollGeneration || this.cell.get().transferId !== transferId) return;
    this.stopPolling();
    this.legs()?.disarmTransfer();
    this.update({ phase: "timed_out", error: TIMED_OUT_TEXT, busy: false });
    if (this.endsWithCall(this.cell.get())) this.forget();
  }

  private clearDeadline(): void {
    if (this.deadlineTimer !== null) this.clock.clearTimeout(this.deadlineTimer);
    this.deadlineTimer = null;
  }

  private stopPolling(): void {
    this.pollGeneration += 1;
    if (this.pollTimer !== null) this.clock.clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.clearDeadline();
  }

  private update(patch: Partial<TransferState>): void {
    this.cell.set({ ...this.cell.get(), ...patch });
  }

  // The adapter's transfer legs, when it has them.
  private legs(): TransferLegs | null {
    const transfer = this.deps.adapter.capabilities.transfer;
    return transfer.available ? transfer : null;
  }
}
