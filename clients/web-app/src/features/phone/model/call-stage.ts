import type { ActiveCall } from "@/phone/telephony/types";

export function callStageLabel(call: ActiveCall): string {
  if (call.monitorId) return call.status === "connected" ? "Listening (your microphone is off)" : "Connecting to listen…";
  switch (call.status) {
    case "dialing":
      return "Calling…";
    case "ringing":
      return call.direction === "inbound" ? "Incoming call" : "Ringing…";
    case "connected":
      return call.heldByRemote ? "On hold by the other side" : "Connected";
    case "held":
      return "On hold";
  }
}

// Elapsed call time as m:ss, or h:mm:ss from an hour on.
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  const ss = String(seconds).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${ss}` : `${minutes}:${ss}`;
}

// Shown while no audio comes from the far end of a connected call.
export const NO_REMOTE_AUDIO_TEXT = "No audio from the other side";

// Shown when the far end refused a keypad key.
export function keyNotSentText(key: string): string {
  return `The key ${key} was not sent: the other side does not take keypad tones.`;
}
