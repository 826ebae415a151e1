import { describe, expect, it } from "vitest";
import { normaliseErrorCode, registrationFromPayload, sdkErrorCode, sdkErrorMessage } from "./registration";

describe("registration outcomes from the desktop's payload", () => {
  it.each([
    [{ contact: null, expires: 300, message: null, status: "registered" }, { status: "registered", expires: 300 }],
    [{ contact: "sip:a@b", expires: 0, message: null, status: "registered" }, { status: "registered" }],
    [{ contact: null, expires: null, message: null, status: "registered" }, { status: "registered" }],
    [{ contact: null, expires: null, message: "SIP 403 Forbidden", status: "failed" }, { status: "failed", message: "SIP 403 Forbidden" }],
    [{ contact: null, expires: null, message: null, status: "failed" }, { status: "failed", message: "registration failed" }],
    [{ contact: null, expires: null, message: null, status: "registering" }, { status: "registering" }],
    [{ contact: null, expires: null, message: null, status: "unregistered" }, { status: "unregistered" }],
  ] as const)("%j gives %j", (payload, expected) => {
    expect(registrationFromPayload(payload)).toEqual(expected);
  });
});

describe("provider error codes", () => {
  it.each([
    ["HOLD_FAILED", "hold_failed"],
    ["  Media: microphone -- denied!! ", "media_microphone_denied"],
    ["44001", "44001"],
    ["__x__", "x"],
    ["A".repeat(80), "a".repeat(64)],
  ])("normalises %j to %j", (raw, expected) => {
    expect(normaliseErrorCode(raw)).toBe(expected);
  });

  it.each([
    ["a numeric code of the inner error", { callId: "c", error: { code: 42001, name: "MEDIA_MICROPHONE_PERMISSION_DENIED" } }, "42001"],
    ["the inner error's name without a code", { error: { name: "Gateway Failed" } }, "gateway_failed"],
    ["the event's own code", { code: "USER_BUSY" }, "user_busy"],
    ["an Error's name", new TypeError("boom"), "typeerror"],
    ["nothing usable", { error: {} }, "sdk_error"],
    ["a code that normalises to nothing", { code: "!!!" }, "sdk_error"],
  ])("takes %s", (_name, error, expected) => {
    expect(sdkErrorCode(error)).toBe(expected);
  });

  it.each([
    ["an Error", new Error("socket closed"), "socket closed"],
    ["the error field's message", { error: { message: "Authentication failed" }, message: "outer" }, "Authentication failed"],
    ["its own message", { message: "Login failed" }, "Login failed"],
    ["its JSON text", { code: 7 }, '{"code":7}'],
  ])("tells an error by %s", (_name, error, expected) => {
    expect(sdkErrorMessage(error)).toBe(expected);
  });
});
