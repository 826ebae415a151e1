import { describe, expect, it } from "vitest";
import type { LineStartupState } from "@/phone/telephony/line-startup";
import { formatElapsed } from "./call-stage";
import { soundsKeypadTone } from "./keypad";
import { lineStatus, retryCountdownText } from "./line-status";

const base: LineStartupState = {
  configSource: "provisioned",
  lineConfig: null,
  callerNumber: null,
  seatId: "s",
  registration: { status: "unregistered" },
  registrationRetry: { attempt: 0, nextAt: null, exhausted: false },
  loginUnreachable: false,
  othersCall: false,
};

describe("the dialler's line status", () => {
  it.each<[string, Partial<LineStartupState>, unknown]>([
    ["no line", { configSource: "no-line" }, { kind: "no-line", text: "No line yet — this workspace can't place calls until a line is provisioned." }],
    ["registering", { registration: { status: "registering" } }, { kind: "connecting", text: "Connecting line…" }],
    ["settings still loading", { configSource: "pending" }, { kind: "connecting", text: "Connecting line…" }],
    ["registered", { registration: { status: "registered" } }, { kind: "ready", text: "Ready for calls" }],
    [
      "failed, retrying in 3.2 s",
      {
        registration: { status: "failed", message: "core actor error: SIP WebSocket connect failed: Connection refused" },
        registrationRetry: { attempt: 1, nextAt: 13_200, exhausted: false },
      },
      { kind: "failed", text: "Can't reach the phone service.", retryInSeconds: 4, exhausted: false },
    ],
    [
      "failed for want of a login the service could not give, retrying",
      {
        registration: { status: "failed", message: "No Telnyx credentials for this line: neither a WebRTC login token nor a SIP login and password" },
        registrationRetry: { attempt: 2, nextAt: 18_000, exhausted: false },
        loginUnreachable: true,
      },
      { kind: "failed", text: "Can't reach the phone service.", retryInSeconds: 8, exhausted: false },
    ],
    [
      "failed for want of a login the service could not give, retries exhausted",
      {
        registration: { status: "failed", message: "No Telnyx credentials for this line: neither a WebRTC login token nor a SIP login and password" },
        registrationRetry: { attempt: 6, nextAt: null, exhausted: true },
        loginUnreachable: true,
      },
      { kind: "failed", text: "Can't reach the phone service.", retryInSeconds: null, exhausted: true },
    ],
    [
      "failed for want of a login that is not set up",
      {
        registration: { status: "failed", message: "No Telnyx credentials for this line: neither a WebRTC login token nor a SIP login and password" },
        registrationRetry: { attempt: 1, nextAt: 14_000, exhausted: false },
      },
      { kind: "failed", text: "This line isn't fully set up yet.", retryInSeconds: 4, exhausted: false },
    ],
    [
      "failed, retries exhausted",
      { registration: { status: "failed", message: "no token" }, registrationRetry: { attempt: 6, nextAt: null, exhausted: true } },
      { kind: "failed", text: "The phone line couldn't connect.", retryInSeconds: null, exhausted: true },
    ],
  ])("%s", (_name, patch, expected) => {
    expect(lineStatus({ ...base, ...patch }, 10_000)).toEqual(expected);
  });
});

describe("the retry countdown", () => {
  it.each([
    [2, "Retrying in 2 s…"],
    [30, "Retrying in 30 s…"],
  ])("%d s", (seconds, text) => {
    expect(retryCountdownText(seconds)).toBe(text);
  });
});

describe("the call timer and keypad keys", () => {
  it.each([
    [0, "0:00"],
    [61_999, "1:01"],
    [3_600_000 + 5_000, "1:00:05"],
    [-5, "0:00"],
  ])("%d ms shows %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });

  it.each([
    [{ key: "5", ctrlKey: false, metaKey: false }, true],
    [{ key: "#", ctrlKey: false, metaKey: false }, true],
    [{ key: "5", ctrlKey: true, metaKey: false }, false],
    [{ key: "5", ctrlKey: false, metaKey: true }, false],
    [{ key: "a", ctrlKey: false, metaKey: false }, false],
    [{ key: "Enter", ctrlKey: false, metaKey: false }, false],
  ])("typed %j sounds a tone: %s", (event, expected) => {
    expect(soundsKeypadTone(event)).toBe(expected);
  });
});
