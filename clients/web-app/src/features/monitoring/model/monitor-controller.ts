// A supervisor listens to a queue call unheard: the back-end rings the supervisor's phone with a
// monitor leg that carries a signed token, which the adapter was armed with and answers muted.
// One request at a time; the monitor is followed until it stops or fails.

import { isApiError } from "@/shared/api/api-error";
import type { Monitor, StartMonitorBody } from "@/contracts/api/callcenter.schemas";
import { type Clock, systemClock } from "@/shared/time/clock";
import { StateCell } from "@/shared/state/state-cell";
import {
  LISTEN_NEEDS_BROWSER_PHONE,
  type MonitorLegs,
  type TelephonyCallState,
  type TelephonyCapabilities,
  type TelephonyRegistrationState,
  isActiveCall,
} from "@/phone/telephony/types";

export const MONITOR_POLL_MS = 1_500;

export const MONITOR_TEXTS = {
  browserPhoneOnly: LISTEN_NEEDS_BROWSER_PHONE,
  connectFirst: "Connect your app phone before listening.",
  finishCall: "Finish your current call before listening.",
  requestFailed: "Could not request listening.",
  answerFailed: "Could not answer the listening call. Check microphone permission and try again.",
  stopFailed: "Could not stop listening.",
} as const;

export const MONITOR_ERROR_TEXTS: Readonly<Record<string, string>> = {
  binding_unavailable: "This call is no longer available to listen to.",
  device_unavailable: "Sign in to the app phone before listening.",
  provider_failure: "The phone provider could not connect listening.",
  not_answered: "Your phone did not answer the listening call.",
  expired: "The listen request expired. Start a new request.",
};

// A monitor error code as the user reads it: its text with the code in parentheses.
export function monitorErrorText(code: string): string {
  return `${MONITOR_ERROR_TEXTS[code] ?? "Listening stopped."} (${code})`;
}

function failureMessage(error: unknown, fallback: string): string {
  if (isApiError(error) && error.code && MONITOR_ERROR_TEXTS[error.code]) return monitorErrorText(error.code);
  return error instanceof Error && error.message ? error.message : fallback;
}

export interface MonitorTarget {
  sessionId: string;
  queueEntryId: string;
  label: string;
  commandId: string;
}

export interface MonitorState {
  target: MonitorTarget | null;
  monitor: Monitor | null;
  pending: boolean;
  error: string | null;
}

export interface MonitorBackend {
  start(body: StartMonitorBody): Promise<{ monitor: Monitor; monitorToken: string | null }>;
  read(monitorId: string): Promise<{ monitor: Monitor }>;
  stop(monitorId: string): Promise<{ monitor: Monitor }>;
}

export interface MonitorAdapterPort {
  readonly capabilities: Pick<TelephonyCapabilities, "monitor">;
  hangup(): Promise<void>;
}

// The application's side of a pending request: call records wait while it runs.
export interface PendingMark {
  setPending(): void;
  release(monitorLegCallId: string | null): void;
}

export interface MonitorControllerDeps {
  backend: MonitorBackend;
  adapter: MonitorAdapterPort;
  registration: () => TelephonyRegistrationState;
  call: () => TelephonyCallState;
  pendingMark: PendingMark;
  newId?: () => string;
  clock?: Clock;
}

const isRunning = (monitor: Monitor | null) => monitor !== null && (monitor.state === "requested" || monitor.state === "active");

export class MonitorController {
  private readonly cell = new StateCell<MonitorState>({ target: null, monitor: null, pending: false, error: null });
  private readonly clock: Clock;
  private readonly newId: () => string;
  private pollTimer: unknown = null;
  private generation = 0;
  private legEnded: string | null = null;

  constructor(private readonly deps: MonitorControllerDeps) {
    this.clock = deps.clock ?? systemClock;
    this.newId = deps.newId ?? (() => crypto.randomUUID());
  }

  getState(): MonitorState {
    return this.cell.get();
  }

  subscribe(listener: (state: MonitorState) => void): () => void {
    return this.cell.subscribe(listener);
  }

  async listen(entry: { callSessionId: string; queueEntryId: string; label: string }): Promise<void> {
    const current = this.cell.get();
    if (current.pending) return;
    const { adapter } = this.deps;
    const can = adapter.capabilities.monitor;
    if (!can.available) return this.fail(can.reason);
    if (this.deps.registration().status !== "registered") return this.fail(MONITOR_TEXTS.connectFirst);
    if (isActiveCall(this.deps.call())) return this.fail(MONITOR_TEXTS.finishCall);
    if (!entry.queueEntryId || isRunning(current.monitor)) return;

    const retry = current.target?.sessionId === entry.callSessionId && current.monitor === null;
    const target: MonitorTarget = {
      sessionId: entry.callSessionId,
      queueEntryId: entry.queueEntryId,
      label: entry.label,
      commandId: retry && current.target ? current.target.commandId : this.newId(),
    };
    this.stopFollowing();
    this.legEnded = null;
    this.cell.set({ target, monitor: null, pending: false, error: null });
    try {
      await can.primeMonitorAudio();
    } catch (error) {
      return this.fail(error instanceof Error && error.message ? error.message : MONITOR_TEXTS.finishCall);
    }

    this.update({ pending: true });
    this.deps.pendingMark.setPending();
    can.setMonitorRequestPending(true);
    let earlyLeg: string | null = null;
    try {
      const reply = await this.deps.backend.start({
        commandId: target.commandId,
        callSessionId: target.sessionId,
        queueEntryId: target.queueEntryId,
        mode: "listen",
      });
      const monitor = reply.monitor;
      if (reply.monitorToken && monitor.stopRequestedAt === null && isRunning(monitor)) {
        earlyLeg = can.armMonitor({ monitorId: monitor.id, monitorToken: reply.monitorToken });
      }
      this.update({ monitor });
      this.applyMonitor(monitor);
    } catch (error) {
      this.update({ error: failureMessage(error, MONITOR_TEXTS.requestFailed) });
    } finally {
      this.update({ pending: false });
      can.setMonitorRequestPending(false);
      this.deps.pendingMark.release(earlyLeg);
    }
  }

  // "Stop listening".
  async stop(): Promise<void> {
    const monitor = this.cell.get().monitor;
    this.legs()?.disarmMonitor();
    if (!monitor || !isRunning(monitor)) return;
    this.update({ monitor: { ...monitor, stopRequestedAt: monitor.stopRequestedAt ?? new Date(this.clock.now()).toISOString() } });
    await this.postStop(monitor.id);
  }

  // Every call record of the adapter: the end of the monitor leg ends the monitor.
  callChanged(call: TelephonyCallState): void {
    const monitor = this.cell.get().monitor;
    if (call.status !== "ended" || !call.monitorId || !monitor || call.monitorId !== monitor.id) return;
    if (this.legEnded === call.callId) return;
    this.legEnded = call.callId;
    this.legs()?.disarmMonitor();
    if (call.reason === "failed") this.update({ error: MONITOR_TEXTS.answerFailed });
    if (monitor.state !== "stopped" && monitor.state !== "failed") void this.postStop(monitor.id);
  }

  // Leaving the view: nothing of the monitor outlives it.
  leave(): void {
    const monitor = this.cell.get().monitor;
    this.stopFollowing();
    this.legs()?.disarmMonitor();
    this.legs()?.setMonitorRequestPending(false);
    this.hangUpLeg(monitor);
    if (monitor && isRunning(monitor)) void this.deps.backend.stop(monitor.id).catch(() => undefined);
  }

  dismissError(): void {
    this.update({ error: null });
  }

  private async postStop(monitorId: string): Promise<void> {
    try {
      const { monitor } = await this.deps.backend.stop(monitorId);
      if (this.cell.get().monitor?.id !== monitorId) return;
      this.update({ monitor });
      this.applyMonitor(monitor);
    } catch (error) {
      this.update({ error: failureMessage(error, MONITOR_TEXTS.stopFailed) });
    }
  }

  private applyMonitor(monitor: Monitor): void {
    if (monitor.state === "stopped" || monitor.state === "failed") {
      this.stopFollowing();
      this.legs()?.disarmMonitor();
      this.hangUpLeg(monitor);
      if (monitor.state === "failed" && monitor.errorCode) this.update({ error: monitorErrorText(monitor.errorCode) });
      return;
    }
    if (this.pollTimer === null) this.schedulePoll(monitor.id, this.generation);
  }

  private schedulePoll(monitorId: string, generation: number): void {
    this.pollTimer = this.clock.setTimeout(() => void this.poll(monitorId, generation), MONITOR_POLL_MS);
  }

  private async poll(monitorId: string, generation: number): Promise<void> {
    this.pollTimer = null;
    if (generation !== this.generation) return;
    let read: Monitor | null = null;
    try {
      read = (await this.deps.backend.read(monitorId)).monitor;
    } catch {
      // Tried again at the next turn.
    }
    if (generation !== this.generation || this.cell.get().monitor?.id !== monitorId) return;
    if (read) {
      const local = this.cell.get().monitor;
      const monitor = read.stopRequestedAt === null && local?.stopRequestedAt ? { ...read, stopRequestedAt: local.stopRequestedAt } : read;
      this.update({ monitor });
      this.applyMonitor(monitor);
      if (!isRunning(monitor)) return;
    }
    if (this.pollTimer === null) this.schedulePoll(monitorId, generation);
  }

  private hangUpLeg(monitor: Monitor | null): void {
    const call = this.deps.call();
    if (monitor && isActiveCall(call) && call.monitorId === monitor.id) void this.deps.adapter.hangup().catch(() => undefined);
  }

  private stopFollowing(): void {
    this.generation += 1;
    if (this.pollTimer !== null) this.clock.clearTimeout(this.pollTimer);
    this.pollTimer = null;
  }

  private fail(error: string): void {
    this.update({ error });
  }

  private update(patch: Partial<MonitorState>): void {
    this.cell.set({ ...this.cell.get(), ...patch });
  }

  // The adapter's monitor legs, when it has them.
  private legs(): MonitorLegs | null {
    const monitor = this.deps.adapter.capabilities.monitor;
    return monitor.available ? monitor : null;
  }
}
