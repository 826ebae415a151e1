import type { LineStartupState } from "@/phone/telephony/line-startup";
import { UNREACHABLE_TEXT, lineProblemText } from "@/phone/telephony/line-problem";

// What the dialler says about the line.
export type LineStatus =
  | { kind: "ready"; text: string }
  | { kind: "connecting"; text: string }
  | { kind: "no-line"; text: string }
  | { kind: "failed"; text: string; retryInSeconds: number | null; exhausted: boolean }
  | { kind: "unavailable"; text: string }
  | { kind: "offline"; text: string };

export const NO_LINE_TEXT = "No line yet — this workspace can't place calls until a line is provisioned.";
export const CONNECTING_TEXT = "Connecting line…";
export const READY_TEXT = "Ready for calls";
export const CONFIG_UNAVAILABLE_TEXT = "Line unavailable: this workspace's line settings could not be loaded.";
export const OFFLINE_TEXT = "Line offline";

export function lineStatus(line: LineStartupState, now: number): LineStatus {
  if (line.configSource === "no-line") return { kind: "no-line", text: NO_LINE_TEXT };
  if (line.configSource === "unavailable") return { kind: "unavailable", text: CONFIG_UNAVAILABLE_TEXT };
  const registration = line.registration;
  switch (registration.status) {
    case "registered":
      return { kind: "ready", text: READY_TEXT };
    case "registering":
      return { kind: "connecting", text: CONNECTING_TEXT };
    case "failed": {
      const { nextAt, exhausted } = line.registrationRetry;
      return {
        kind: "failed",
        // Without its login the line fails for want of credentials; the cause is the service.
        text: line.loginUnreachable ? UNREACHABLE_TEXT : lineProblemText(registration.message),
        retryInSeconds: nextAt === null ? null : Math.max(0, Math.ceil((nextAt - now) / 1000)),
        exhausted,
      };
    }
    default:
      // Before the line's settings are in, the line is on its way.
      return line.configSource === "pending" ? { kind: "connecting", text: CONNECTING_TEXT } : { kind: "offline", text: OFFLINE_TEXT };
  }
}

export function retryCountdownText(seconds: number): string {
  return `Retrying in ${seconds} s…`;
}
