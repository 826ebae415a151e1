// Faults a test can arm on the development real-time server: answer a command with an error,
// close or drop the connection instead of answering, or answer late.
import type { DisconnectAdvice, ProtocolError } from "./protocol";

export type FaultCommand = "connect" | "subscribe" | "refresh" | "sub_refresh";

export interface RealtimeFault {
  command: FaultCommand;
  /** Only subscribe and sub_refresh commands for this channel. */
  channel?: string;
  /** Only commands of this user's connections (connect: of a token that belongs to them). */
  userId?: string;
  /** Answer late by this many milliseconds (then apply the rest of the fault, if any). */
  delayMs?: number;
  /** Answer with this error instead of the result. */
  error?: ProtocolError;
  /** Close the connection with this code instead of answering. */
  disconnect?: DisconnectAdvice;
  /** Cut the connection off without a closing handshake instead of answering. */
  drop?: boolean;
  /** How many matching commands the fault applies to; unlimited when absent. */
  times?: number;
}

export type FaultEffect = Pick<RealtimeFault, "delayMs" | "error" | "disconnect" | "drop">;

export class FaultTable {
  private armed: RealtimeFault[] = [];

  arm(fault: RealtimeFault): void {
    this.armed.push({ ...fault });
  }

  clear(): void {
    this.armed = [];
  }

  /** Consumes one use of the first armed fault that matches the command. */
  take(command: FaultCommand, userId: string | null, channel: string | null): FaultEffect | null {
    const index = this.armed.findIndex(
      (fault) =>
        fault.command === command &&
        (fault.channel === undefined || fault.channel === channel) &&
        (fault.userId === undefined || fault.userId === userId),
    );
    if (index === -1) return null;
    const fault = this.armed[index]!;
    if (fault.times !== undefined) {
      fault.times -= 1;
      if (fault.times <= 0) this.armed.splice(index, 1);
    }
    return { delayMs: fault.delayMs, error: fault.error, disconnect: fault.disconnect, drop: fault.drop };
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const COMMANDS = new Set(["connect", "subscribe", "refresh", "sub_refresh"]);

/** Reads a fault from a test's JSON body; a text names what is wrong. */
export function parseFault(value: unknown): RealtimeFault | string {
  if (!isRecord(value)) return "fault must be an object";
  const { command, channel, userId, delayMs, error, disconnect, drop, times } = value;
  if (typeof command !== "string" || !COMMANDS.has(command)) return "command must be connect, subscribe, refresh or sub_refresh";
  const fault: RealtimeFault = { command: command as FaultCommand };
  if (channel !== undefined) {
    if (typeof channel !== "string") return "channel must be a string";
    fault.channel = channel;
  }
  if (userId !== undefined) {
    if (typeof userId !== "string") return "userId must be a string";
    fault.userId = userId;
  }
  if (delayMs !== undefined) {
    if (typeof delayMs !== "number" || !(delayMs >= 0) || delayMs > 120_000) return "delayMs must be 0 to 120000";
    fault.delayMs = delayMs;
  }
  if (error !== undefined) {
    if (!isRecord(error) || typeof error.code !== "number" || typeof error.message !== "string") {
      return "error must be {code, message, temporary?}";
    }
    fault.error = { code: error.code, message: error.message, ...(error.temporary === true ? { temporary: true } : {}) };
  }
  if (disconnect !== undefined) {
    if (!isRecord(disconnect) || typeof disconnect.code !== "number" || typeof disconnect.reason !== "string") {
      return "disconnect must be {code, reason}";
    }
    if (disconnect.code < 3000 || disconnect.code > 4999) return "disconnect code must be 3000 to 4999";
    fault.disconnect = { code: disconnect.code, reason: disconnect.reason };
  }
  if (drop !== undefined) {
    if (typeof drop !== "boolean") return "drop must be a boolean";
    fault.drop = drop;
  }
  if (times !== undefined) {
    if (typeof times !== "number" || !Number.isInteger(times) || times < 1) return "times must be a positive integer";
    fault.times = times;
  }
  if ([fault.error, fault.disconnect, fault.drop].filter(Boolean).length > 1) {
    return "a fault has at most one of error, disconnect and drop";
  }
  if (!fault.error && !fault.disconnect && !fault.drop && fault.delayMs === undefined) {
    return "a fault needs delayMs, error, disconnect or drop";
  }
  return fault;
}
