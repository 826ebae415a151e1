import { describe, expect, it, vi } from "vitest";
import { ApiError } from "@/shared/api/api-error";
import { NoAnswerError } from "@/shared/api/http-client";
import { googleFailureText } from "./google-desktop";
import { PRESET_WAITS_MS, presetSignIn } from "./preset-sign-in";
import { RETURN_TO_KEY, rememberReturnTo, takeReturnTo } from "./return-to";
import { failureMessage, signInMessage } from "./sign-in-messages";
import { SingleFlight } from "./single-flight";

describe("sign-in messages", () => {
  it.each([
    ["invalid_credentials", "Incorrect email or password."],
    ["Error: INVALID_CREDENTIALS", "Incorrect email or password."],
    ["session_expired", "Your session expired — please sign in again."],
    ["Failed to fetch", "Can't reach the Velmara API. Check your connection and try again."],
    ["NetworkError when attempting to fetch resource.", "Can't reach the Velmara API. Check your connection and try again."],
    ["Load failed", "Can't reach the Velmara API. Check your connection and try again."],
    ["An account with this email already exists. Sign in instead.", "An account with this email already exists. Sign in instead."],
    ["google_signin_unconfigured", "Google sign-in isn't set up in this build."],
    ["google_signin_in_progress", "A Google sign-in is already open in your browser. Finish it there, or cancel it and try again."],
    ["google_signin_failed", "Google sign-in didn't work. Try again."],
    ["google_login_failed", "Google sign-in didn't work. Try again."],
    ["refresh_failed", "Your session couldn't be renewed. Check your connection, then sign in again."],
    ["request_failed", "Sign-in didn't go through. Try again."],
    ["google_signin_state_mismatch", "Sign-in didn't go through. Try again."],
    ["", "Sign-in didn't go through. Try again."],
  ])("%j", (message, text) => {
    expect(signInMessage(message)).toBe(text);
  });

  it.each<[string, unknown, string]>([
    ["a refused password", new ApiError(401, { error: "invalid_credentials" }), "invalid_credentials"],
    ["an API error with a text of its own", new ApiError(409, { error: "email_taken" }), "An account with this email already exists. Sign in instead."],
    ["a desktop code", "google_signin_unconfigured", "google_signin_unconfigured"],
    ["a thrown error", new Error("Failed to fetch"), "Failed to fetch"],
    ["a request without an answer", new NoAnswerError(new TypeError("Failed to fetch")), "Can't reach the Velmara API. Check your connection and try again."],
    ["anything else", 42, ""],
  ])("reads the message of %s", (_name, error, message) => {
    expect(failureMessage(error)).toBe(message);
  });
});

describe("Google sign-in failures", () => {
  it.each([
    ["google_signin_cancelled", null],
    ["google_signin_timeout", null],
    ["", "google_login_failed"],
    ["google_signin_state_mismatch", "google_signin_state_mismatch"],
  ])("%j shows %j", (message, shown) => {
    expect(googleFailureText(message)).toBe(shown);
  });
});

describe("one sign-in action at a time", () => {
  it("ignores a second request while one runs", async () => {
    const flight = new SingleFlight();
    let release: () => void = () => {};
    const first = flight.run("google", () => new Promise<string>((r) => (release = () => r("first"))));
    const second = await flight.run("password", async () => "second");
    expect(second).toEqual({ ran: false });
    release();
    await expect(first).resolves.toEqual({ ran: true, value: "first" });
    await expect(flight.run("password", async () => "third")).resolves.toEqual({ ran: true, value: "third" });
  });
});

describe("return to /connect", () => {
  function storage() {
    const map = new Map<string, string>();
    return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), removeItem: (k: string) => void map.delete(k), map };
  }
  it("keeps the consent page's address across sign-in, once", () => {
    const s = storage();
    rememberReturnTo({ pathname: "/connect", search: "?request=r1", hash: "#x" }, s);
    expect(s.map.get(RETURN_TO_KEY)).toBe("/connect?request=r1#x");
    expect(takeReturnTo(s, "http://app.test")).toBe("/connect?request=r1#x");
    expect(takeReturnTo(s, "http://app.test")).toBeNull();
  });
  it.each(["//evil.test/connect", "https://evil.test/connect", "/phone", "/connect/../admin"])("refuses %s", (stored) => {
    const s = storage();
    s.setItem(RETURN_TO_KEY, stored);
    expect(takeReturnTo(s, "http://app.test")).toBeNull();
  });
  it("remembers nothing elsewhere", () => {
    const s = storage();
    rememberReturnTo({ pathname: "/phone", search: "", hash: "" }, s);
    expect(s.map.size).toBe(0);
  });
});

describe("preset sign-in", () => {
  it.each([
    ["succeeds at once", [null], [], 1, true],
    ["retries a 503 with the waits", [new ApiError(503, null), new ApiError(503, null), new ApiError(503, null), new ApiError(503, null)], [750, 2000, 5000], 4, false],
    ["retries 408 and 429", [new ApiError(408, null), new ApiError(429, null), null], [750, 2000], 3, true],
    ["stops at a 401", [new ApiError(401, { error: "invalid_credentials" })], [], 1, false],
    ["retries a network failure", [new TypeError("Failed to fetch"), null], [750], 2, true],
  ])("%s", async (_name, outcomes, waits, attempts, ok) => {
    const queue = [...outcomes];
    const attempt = vi.fn(async () => {
      const next = queue.shift();
      if (next) throw next;
      return "session";
    });
    const slept: number[] = [];
    const result = await presetSignIn(attempt, async (ms) => void slept.push(ms));
    expect(result.ok).toBe(ok);
    expect(attempt).toHaveBeenCalledTimes(attempts);
    expect(slept).toEqual(waits);
    expect(PRESET_WAITS_MS).toEqual([0, 750, 2000, 5000]);
  });
});
