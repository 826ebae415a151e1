import { describe, expect, it } from "vitest";
import type { TelephonyCallState } from "../telephony/types";
import { audioWarning } from "./audio-unavailable";

const call = { callId: "c", direction: "outbound" as const, remote: "+15551234567", startedAt: "" };
const connectedAt = "2024-01-01T00:00:05Z";

describe("the warning about a call without microphone or speaker", () => {
  it.each<[string, TelephonyCallState, string | null]>([
    ["no call", { status: "idle" }, null],
    ["a call with its devices", { ...call, status: "connected", connectedAt, muted: false }, null],
    // The devices open while the call is dialled; nobody is to talk to yet.
    ["a call still dialled without devices", { ...call, status: "dialing", muted: false, audioUnavailable: true }, null],
    ["a call still ringing without devices", { ...call, status: "ringing", muted: false, audioUnavailable: true }, null],
    [
      "a call refused without devices (Number not found)",
      { ...call, status: "ended", reason: "failed", cause: { code: "unallocated_number", source: "sip", sipCode: 404 }, endedAt: "", audioUnavailable: true },
      null,
    ],
    ["a call hung up while ringing without devices", { ...call, status: "ended", reason: "local", endedAt: "", audioUnavailable: true }, null],
    [
      "a live call without devices",
      { ...call, status: "connected", connectedAt, muted: false, audioUnavailable: true },
      "No microphone or speaker is working for this call: the other person can't hear you, and you won't hear them. Connect a headset or check your sound settings, then call again.",
    ],
    [
      "a call on hold without devices",
      { ...call, status: "held", connectedAt, muted: false, audioUnavailable: true },
      "No microphone or speaker is working for this call: the other person can't hear you, and you won't hear them. Connect a headset or check your sound settings, then call again.",
    ],
    [
      "the ended call without devices",
      { ...call, status: "ended", reason: "local", connectedAt, endedAt: "", audioUnavailable: true },
      "Your last call had no working microphone or speaker. Connect a headset or check your sound settings before your next call.",
    ],
  ])("%s", (_name, state, text) => {
    expect(audioWarning(state)).toBe(text);
  });
});
