// What the user reads about a transfer: the failure of each code and the status of each phase.
import { isApiError } from "@/shared/api/api-error";
import type { TransferMode } from "@/phone/telephony/leg-arming";
import { isolated } from "@/shared/text/outside-text";

export const TRANSFER_FAILURES = [
  "call_not_found",
  "call_not_active",
  "not_on_call",
  "transfer_in_progress",
  "target_not_found",
  "target_unavailable",
  "target_is_self",
  "target_invalid",
  "provider_rejected",
  "provider_unavailable",
  "caller_gone",
  "invalid_state",
  "call_not_answered",
  "external_not_allowed",
  "rate_limited",
] as const;
export type TransferFailure = (typeof TRANSFER_FAILURES)[number];

const KNOWN = new Set<string>(TRANSFER_FAILURES);

export const CANNOT_TRANSFER_TEXT = "This call can't be transferred.";
export const NO_RTC_IDENTITY_TEXT =
  "This calling client cannot verify its RTC device identity. Use the updated web or desktop WebRTC app to transfer.";
export const TIMED_OUT_TEXT = "The transfer timed out. You're still on the call.";
const STILL_ON_CALL = "Transfer didn't go through. You're still on the call.";

export function knownFailure(code: unknown): TransferFailure | null {
  if (code === "warm_transfer_unavailable") return "invalid_state";
  return typeof code === "string" && KNOWN.has(code) ? (code as TransferFailure) : null;
}

// The failure a refused request stands for: its error code, else the body's `failure`.
export function failureOfError(error: unknown): TransferFailure | null {
  if (!isApiError(error)) return null;
  const byCode = knownFailure(error.code);
  if (byCode) return byCode;
  const body = error.body;
  return typeof body === "object" && body !== null ? knownFailure((body as { failure?: unknown }).failure) : null;
}

export function failureText(failure: TransferFailure | null, targetName: string | null, warmStarting: boolean): string {
  switch (failure) {
    case "not_on_call":
      return "You're not on this call.";
    case "call_not_answered":
      return "Answer the call before transferring it.";
    case "external_not_allowed":
      return "Transfers to outside numbers aren't turned on for this workspace.";
    case "rate_limited":
      return "Too many transfers to outside numbers in the last hour. Try again later.";
    case "call_not_found":
    case "call_not_active":
      return "This call has already ended.";
    case "transfer_in_progress":
      return "A transfer is already in progress.";
    case "target_not_found":
      return `${targetName ? isolated(targetName) : "That person"} couldn't be found.`;
    case "target_unavailable":
      return `${targetName ? isolated(targetName) : "That person"} isn't available right now.`;
    case "target_is_self":
      return "You can't transfer a call to yourself.";
    case "target_invalid":
      return "That number can't take a transfer.";
    case "caller_gone":
      return "The caller hung up.";
    case "invalid_state":
      return warmStarting ? "Talk first isn't available on this call. Use Transfer now." : STILL_ON_CALL;
    case "provider_rejected":
    case "provider_unavailable":
    case null:
      return STILL_ON_CALL;
  }
}

export type TransferPhase =
  | "idle"
  | "starting"
  | "requested"
  | "started"
  | "consulting"
  | "target_answered"
  | "completed"
  | "returned"
  | "no_answer"
  | "caller_gone"
  | "failed"
  | "timed_out";

export interface TransferStatus {
  text: string;
  // "Hand off" and "Come back" are offered.
  resolvable: boolean;
  tone: "progress" | "done" | "problem";
}

// The status line of a transfer; null while there is none.
export function transferStatus(phase: TransferPhase, mode: TransferMode | null, targetName: string | null, error: string | null): TransferStatus | null {
  const name = targetName ? isolated(targetName) : "the target";
  switch (phase) {
    case "idle":
      return null;
    case "starting":
    case "requested":
      return mode === "warm"
        ? { text: `Calling ${name}…`, resolvable: false, tone: "progress" }
        : { text: `Transferring to ${name}…`, resolvable: false, tone: "progress" };
    case "consulting":
      return { text: `Calling ${name}…`, resolvable: false, tone: "progress" };
    case "started":
      return { text: `Transferring to ${name}…`, resolvable: false, tone: "progress" };
    case "target_answered":
      return { text: `Talking with ${name}`, resolvable: true, tone: "progress" };
    case "completed":
      return { text: mode === "warm" ? `Handed off to ${name}.` : `Transferred to ${name}.`, resolvable: false, tone: "done" };
    case "no_answer":
      return { text: `${name} didn't answer. You're back with the caller.`, resolvable: false, tone: "problem" };
    case "returned":
      return { text: "You're back with the caller.", resolvable: false, tone: "done" };
    case "caller_gone":
      return { text: "The caller hung up.", resolvable: false, tone: "problem" };
    case "failed":
      return { text: error ?? STILL_ON_CALL, resolvable: false, tone: "problem" };
    case "timed_out":
      return { text: TIMED_OUT_TEXT, resolvable: false, tone: "problem" };
  }
}
