import { describe, expect, it } from "vitest";
import type { TelephonyCallState } from "../telephony/types";
import { audioWarning } from "./audio-unavailable";

const call = { callId: "c", direction: "outbound" as const, remote: "+15551234567", startedAt: "" };

describe("the warning about a call without microphone or speaker", () => {
  it.each<[string, TelephonyCallState, string | null]>([
    ["no call", { status: "idle" }, null],
    ["a call with its devices", { ...call, status: "connected", muted: false }, null],
    [
      "a live call without devices",
      { ...call, status: "connected", muted: false, audioUnavailable: true },
      "No microphone or speaker is working for this call: the other person can't hear you, and you won't hear them. Connect a headset or check your sound settings, then call again.",
    ],
    [
      "the ended call without devices",
      { ...call, status: "ended", reason: "local", endedAt: "", audioUnavailable: true },
      "Your last call had no working microphone or speaker. Connect a headset or check your sound settings before your next call.",
    ],
  ])("%s", (_name, state, text) => {
    expect(audioWarning(state)).toBe(text);
  });
});
