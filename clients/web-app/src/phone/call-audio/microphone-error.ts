// Why the microphone could not be opened, as the user is told it.

export type MicrophoneProblem = "denied" | "missing" | "busy" | "unavailable";
export type DesktopOs = "mac" | "windows" | "linux";

const PROBLEM_BY_NAME: Record<string, MicrophoneProblem> = {
  NotAllowedError: "denied",
  SecurityError: "denied",
  PermissionDeniedError: "denied",
  NotFoundError: "missing",
  DevicesNotFoundError: "missing",
  OverconstrainedError: "missing",
  NotReadableError: "busy",
  TrackStartError: "busy",
  AbortError: "busy",
};

export function microphoneProblemOf(error: unknown): MicrophoneProblem {
  const name = typeof error === "object" && error !== null ? (error as { name?: unknown }).name : undefined;
  return (typeof name === "string" && PROBLEM_BY_NAME[name]) || "unavailable";
}

export function microphoneProblemText(problem: MicrophoneProblem, os: DesktopOs): string {
  switch (problem) {
    case "denied": {
      const place =
        os === "windows"
          ? "(in the browser’s site settings, and in Windows Settings › Privacy & security › Microphone)"
          : os === "mac"
            ? "(in the browser’s site settings, or in System Settings › Privacy & Security › Microphone)"
            : "in the browser’s site settings";
      return `Velmara can’t use your microphone. Allow microphone access for Velmara ${place}, then try again.`;
    }
    case "missing":
      return "No microphone was found. Connect a headset or microphone, then try again.";
    case "busy":
      return "Your microphone is in use by another app or couldn’t start. Close other apps using it, or pick another microphone in Call audio, then try again.";
    case "unavailable":
      return "Calls need microphone access, which isn’t available here. Use a current browser over https, or the Velmara app.";
  }
}

export class MicrophoneError extends Error {
  constructor(
    readonly problem: MicrophoneProblem,
    os: DesktopOs,
    readonly cause?: unknown,
  ) {
    super(microphoneProblemText(problem, os));
    this.name = "MicrophoneError";
  }
}
