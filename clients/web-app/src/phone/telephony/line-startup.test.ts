import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "@/shared/api/api-error";
import { LineStartup, type LineSession, type LineStartupApi, serviceUnreachable } from "./line-startup";
import { ScriptedAdapter } from "./testing/scripted-adapter";
import type { ActiveCall } from "./types";

class HttpError extends Error {
  constructor(readonly status: number) {
    super(`HTTP ${status}`);
  }
}

const ada: LineSession = { userId: "u-ada", workspaceId: "w1", accessToken: "at-1" };
const bob: LineSession = { userId: "u-bob", workspaceId: "w1", accessToken: "at-2" };

function lineConfig(seatId: string) {
  return { seatId, registration: { username: `user-${seatId}`, transport: "ws" }, preset: { name: "p", version: "1", provider: "telnyx" } };
}

function fakeApi(overrides: Partial<Record<keyof LineStartupApi, () => Promise<unknown>>> = {}) {
  const calls: string[] = [];
  const api: LineStartupApi = {
    seats: vi.fn(async () => {
      calls.push("seats");
      if (overrides.seats) return overrides.seats();
      return { items: [{ id: "seat-ada", userId: "u-ada" }, { id: "seat-bob", userId: "u-bob" }] };
    }),
    lineConfig: vi.fn(async (seatId: string) => {
      calls.push(`config ${seatId}`);
      if (overrides.lineConfig) return overrides.lineConfig();
      return lineConfig(seatId);
    }),
    webrtcToken: vi.fn(async (seatId: string) => {
      calls.push(`token ${seatId}`);
      if (overrides.webrtcToken) return overrides.webrtcToken();
      return { loginToken: `tok-${seatId}`, expiresAt: "2030-01-01T00:00:00Z", callerNumber: " +15550001111 " };
    }),
  };
  return { api, calls };
}

const quietLog = { info: vi.fn(), warn: vi.fn() };

function start(apiOverrides: Parameters<typeof fakeApi>[0] = {}) {
  const adapter = new ScriptedAdapter();
  const { api, calls } = fakeApi(apiOverrides);
  const networkListeners = new Set<() => void>();
  const line = new LineStartup({
    adapter,
    api,
    log: quietLog,
    onNetworkBack: (listener) => (networkListeners.add(listener), () => void networkListeners.delete(listener)),
  });
  line.start();
  const networkBack = () => networkListeners.forEach((listener) => listener());
  return { adapter, api, calls, line, networkBack };
}

const connectedCall: ActiveCall = {
  callId: "c1",
  direction: "outbound",
  remote: "+15551234567",
  startedAt: "2024-01-01T00:00:00Z",
  status: "connected",
  muted: false,
};

describe("line start-up", () => {
  beforeEach(() => vi.useFakeTimers({ now: new Date("2024-01-01T00:00:00Z") }));
  afterEach(() => vi.useRealTimers());

  it("takes the user's seat, its line and token, then registers with the caller number", async () => {
    const { adapter, line, calls } = start();
    line.setSession(ada);
    await vi.runAllTimersAsync();
    expect(calls).toEqual(["seats", "config seat-ada", "token seat-ada"]);
    expect(adapter.log).toEqual(["configureLine seat-ada", "configureCredentials tok-seat-ada +15550001111", "register"]);
    expect(line.getState()).toMatchObject({
      configSource: "provisioned",
      callerNumber: "+15550001111",
      seatId: "seat-ada",
      registration: { status: "registered", expires: 300 },
      registrationRetry: { attempt: 0, nextAt: null, exhausted: false },
    });
  });

  it.each([
    ["the only seat, whoever it names", { items: [{ id: "seat-x", userId: "u-other" }] }, "provisioned"],
    ["no seat among several", { items: [{ id: "a", userId: "u-1" }, { id: "b", userId: "u-2" }] }, "no-line"],
    ["no seats at all", { items: [] }, "no-line"],
  ])("chooses %s", async (_name, seats, source) => {
    const { line } = start({ seats: async () => seats });
    line.setSession(ada);
    await vi.runAllTimersAsync();
    expect(line.getState().configSource).toBe(source);
  });

  it("calls a 404 on the line's configuration no line, and registers nothing", async () => {
    const { adapter, line } = start({ lineConfig: async () => Promise.reject(new HttpError(404)) });
    line.setSession(ada);
    await vi.runAllTimersAsync();
    expect(line.getState().configSource).toBe("no-line");
    expect(adapter.registers()).toBe(0);
  });

  it("calls a 500 on /provisioning/seats unavailable, and never retries", async () => {
    const { adapter, api, line } = start({ seats: async () => Promise.reject(new HttpError(500)) });
    line.setSession(ada);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(line.getState().configSource).toBe("unavailable");
    expect(line.getState().registrationRetry.nextAt).toBeNull();
    expect(api.seats).toHaveBeenCalledTimes(1);
    expect(adapter.registers()).toBe(0);
  });

  it("retries a failed registration at 2, 4, 8, 16, 30 and 30 s, then offers Retry now", async () => {
    const { adapter, line } = start({ webrtcToken: async () => Promise.reject(new HttpError(503)) });
    line.setSession(ada);
    await vi.advanceTimersByTimeAsync(0);
    expect(adapter.registers()).toBe(1);
    expect(line.getState().registration).toEqual({ status: "failed", message: "no token" });

    const started = Date.now();
    const retryTimes: number[] = [];
    const nextAts: number[] = [];
    for (let retry = 1; retry <= 6; retry += 1) {
      nextAts.push(line.getState().registrationRetry.nextAt! - Date.now());
      while (adapter.registers() === retry) await vi.advanceTimersByTimeAsync(250);
      retryTimes.push(Date.now() - started);
    }
    expect(nextAts).toEqual([2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    expect(retryTimes).toEqual([2_000, 6_000, 14_000, 30_000, 60_000, 90_000]);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(adapter.registers()).toBe(7);
    expect(line.getState().registrationRetry).toEqual({ attempt: 6, nextAt: null, exhausted: true });

    const retried = line.retryNow();
    expect(line.getState().registrationRetry.exhausted).toBe(false);
    await retried;
    expect(adapter.registers()).toBe(8);
    expect(line.getState().registrationRetry).toEqual({ attempt: 0, nextAt: 2_000 + Date.now(), exhausted: false });
  });

  it("says the login's service failed while its requests fail, and forgets it once one succeeds", async () => {
    let tokens = 0;
    const { adapter, line } = start({
      webrtcToken: async () => {
        tokens += 1;
        if (tokens <= 6) throw new ApiError(500, null, "Internal Server Error");
        return { loginToken: "tok", expiresAt: null, callerNumber: null };
      },
    });
    line.setSession(ada);
    await vi.advanceTimersByTimeAsync(0);
    expect(line.getState()).toMatchObject({ registration: { status: "failed" }, loginUnreachable: true });
    await vi.advanceTimersByTimeAsync(2_000 + 4_000 + 8_000 + 16_000 + 30_000);
    expect(tokens).toBe(6);
    expect(line.getState()).toMatchObject({ registration: { status: "failed" }, loginUnreachable: true, registrationRetry: { nextAt: Date.now() + 30_000 } });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(tokens).toBe(7);
    expect(adapter.log.at(-2)).toBe("configureCredentials tok -");
    expect(line.getState().loginUnreachable).toBe(false);
  });

  it("retries at once when the network comes back, then keeps its back-off", async () => {
    const { adapter, line, networkBack } = start({ webrtcToken: async () => Promise.reject(new HttpError(503)) });
    line.setSession(ada);
    await vi.advanceTimersByTimeAsync(2_000 + 4_000 + 8_000 + 16_000);
    expect(adapter.registers()).toBe(5);
    expect(line.getState().registrationRetry.nextAt! - Date.now()).toBe(30_000);

    await vi.advanceTimersByTimeAsync(3_000);
    networkBack();
    await vi.advanceTimersByTimeAsync(0);
    expect(adapter.registers()).toBe(6);
    // The next wait is the back-off's next step, counted from this try.
    expect(line.getState().registrationRetry).toMatchObject({ attempt: 5, nextAt: Date.now() + 30_000 });

    // Once it had stopped retrying, the network coming back starts it again.
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(line.getState().registrationRetry.exhausted).toBe(true);
    const before = adapter.registers();
    networkBack();
    await vi.advanceTimersByTimeAsync(0);
    expect(adapter.registers()).toBe(before + 1);
    expect(line.getState().registrationRetry).toMatchObject({ attempt: 0, nextAt: Date.now() + 2_000, exhausted: false });
  });

  it("does nothing when the network comes back while the line is registered", async () => {
    const { adapter, line, networkBack } = start();
    line.setSession(ada);
    await vi.runAllTimersAsync();
    networkBack();
    await vi.runAllTimersAsync();
    expect(adapter.registers()).toBe(1);
  });

  it("stops retrying once the line registers", async () => {
    let tokens = 0;
    const { adapter, line } = start({
      webrtcToken: async () => {
        tokens += 1;
        if (tokens < 3) throw new HttpError(503);
        return { loginToken: "late", expiresAt: null, callerNumber: null };
      },
    });
    line.setSession(ada);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(adapter.registers()).toBe(3);
    expect(line.getState().registration.status).toBe("registered");
    expect(line.getState().registrationRetry).toEqual({ attempt: 0, nextAt: null, exhausted: false });
  });

  it("waits for the call to end before switching to another user", async () => {
    const { adapter, line, calls } = start();
    line.setSession(ada);
    await vi.runAllTimersAsync();
    adapter.call.set(connectedCall);
    line.setSession(bob);
    await vi.runAllTimersAsync();
    expect(adapter.log).not.toContain("unregister");
    expect(line.getState().seatId).toBe("seat-ada");

    adapter.call.set({ ...connectedCall, status: "ended", reason: "local", endedAt: "x", muted: undefined } as never);
    await vi.runAllTimersAsync();
    expect(adapter.log.slice(3)).toEqual(["unregister", "configureLine seat-bob", "configureCredentials tok-seat-bob +15550001111", "register"]);
    expect(calls.slice(3)).toEqual(["seats", "config seat-bob", "token seat-bob"]);
    expect(line.getState().seatId).toBe("seat-bob");
  });

  it("keeps a call going when its user's session expires, and ends it as a hang-up when another user signs in", async () => {
    const { adapter, line } = start();
    const hangup = vi.spyOn(adapter, "hangup");
    line.setSession(ada);
    await vi.runAllTimersAsync();
    adapter.call.set(connectedCall);
    expect(line.getState().othersCall).toBe(false);

    line.setSession(null);
    await vi.runAllTimersAsync();
    expect(hangup).not.toHaveBeenCalled();
    expect(adapter.log).not.toContain("unregister");
    expect(line.getState().othersCall).toBe(true);

    line.setSession(bob);
    await vi.runAllTimersAsync();
    expect(hangup).toHaveBeenCalledTimes(1);
    expect(adapter.log).not.toContain("unregister");
    expect(line.getState().othersCall).toBe(true);
    expect(line.ownerOf(connectedCall)).toEqual({ userId: "u-ada", workspaceId: "w1" });

    const ended = { ...connectedCall, status: "ended", reason: "local", endedAt: "x" } as never;
    adapter.call.set(ended);
    await vi.runAllTimersAsync();
    expect(line.getState()).toMatchObject({ othersCall: false, seatId: "seat-bob" });
    // The ended call is still Ada's; a call after it is Bob's.
    expect(line.ownerOf(ended)).toEqual({ userId: "u-ada", workspaceId: "w1" });
    expect(line.callerNumberOf(ended)).toBe("+15550001111");
    expect(line.ownerOf({ ...connectedCall, callId: "c2" })).toEqual({ userId: "u-bob", workspaceId: "w1" });
  });

  it("gives the call back to its user when they sign in again before it ends", async () => {
    const { adapter, line } = start();
    const hangup = vi.spyOn(adapter, "hangup");
    line.setSession(ada);
    await vi.runAllTimersAsync();
    adapter.call.set(connectedCall);
    line.setSession(null);
    line.setSession({ ...ada, accessToken: "at-3" });
    await vi.runAllTimersAsync();
    expect(hangup).not.toHaveBeenCalled();
    expect(line.getState().othersCall).toBe(false);
    expect(adapter.log).not.toContain("unregister");
  });

  it("lets a newer run supersede one still waiting for the back-end", async () => {
    let releaseSeats: () => void = () => {};
    const seatsGate = new Promise<void>((resolve) => (releaseSeats = resolve));
    const { adapter, line } = start({
      seats: async () => {
        await seatsGate;
        return { items: [{ id: "seat-ada", userId: "u-ada" }, { id: "seat-bob", userId: "u-bob" }] };
      },
    });
    line.setSession(ada);
    await vi.advanceTimersByTimeAsync(0);
    line.setSession(bob);
    releaseSeats();
    await vi.runAllTimersAsync();
    expect(adapter.log.filter((entry) => entry.startsWith("configureLine"))).toEqual(["configureLine seat-bob"]);
    expect(line.getState().seatId).toBe("seat-bob");
  });

  it("tears the line down on sign-out", async () => {
    const { adapter, line } = start();
    line.setSession(ada);
    await vi.runAllTimersAsync();
    line.setSession(null);
    await vi.runAllTimersAsync();
    expect(adapter.log.at(-1)).toBe("unregister");
    expect(line.getState()).toMatchObject({ configSource: "pending", lineConfig: null, callerNumber: null, seatId: null });
  });

  it("does not refresh the line during a call", async () => {
    const { adapter, line, api } = start();
    line.setSession(ada);
    await vi.runAllTimersAsync();
    adapter.call.set(connectedCall);
    await line.refreshLine();
    expect(api.seats).toHaveBeenCalledTimes(1);
  });
});

describe("the outbound caller number", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  async function started(tokenCaller: string | null = "+15550001111") {
    let caller = tokenCaller;
    let failToken = false;
    const parts = start({
      webrtcToken: async () => {
        if (failToken) throw new HttpError(502);
        return { loginToken: "tok", expiresAt: null, callerNumber: caller };
      },
    });
    parts.line.setSession(ada);
    await vi.runAllTimersAsync();
    return {
      ...parts,
      setTokenCaller: (value: string | null) => (caller = value),
      failTokens: () => (failToken = true),
    };
  }

  it("sets a chosen number directly", async () => {
    const { adapter, line } = await started();
    await expect(line.applyCallerNumber(" +15552223333 ", { accessToken: "at-1", seatId: "seat-ada" })).resolves.toBe("applied");
    expect(adapter.callerNumber).toBe("+15552223333");
    expect(line.getState().callerNumber).toBe("+15552223333");
  });

  it("goes back to the line's automatic number through a fresh token", async () => {
    const { adapter, line, setTokenCaller } = await started();
    setTokenCaller("+15554445555");
    await expect(line.applyCallerNumber(null, { accessToken: "at-1", seatId: "seat-ada" })).resolves.toBe("applied");
    expect(adapter.callerNumber).toBe("+15554445555");
  });

  it("defers when the token cannot be fetched", async () => {
    const { line, failTokens } = await started();
    failTokens();
    await expect(line.applyCallerNumber(null, { accessToken: "at-1", seatId: "seat-ada" })).resolves.toBe("deferred");
    expect(line.getState().callerNumber).toBe("+15550001111");
  });

  it("does nothing for a seat or session that is no longer current", async () => {
    const { adapter, line } = await started();
    await expect(line.applyCallerNumber("+15552223333", { accessToken: "old", seatId: "seat-ada" })).resolves.toBe("applied");
    await expect(line.applyCallerNumber("+15552223333", { accessToken: "at-1", seatId: "seat-x" })).resolves.toBe("applied");
    expect(adapter.callerNumber).toBe("+15550001111");
  });

  it("keeps the previous number when a refresh fails, and adopts a new one when it works", async () => {
    const { line, setTokenCaller, failTokens } = await started();
    setTokenCaller("+15556667777");
    await line.refreshCallerNumber();
    expect(line.getState().callerNumber).toBe("+15556667777");
    failTokens();
    await line.refreshCallerNumber();
    expect(line.getState().callerNumber).toBe("+15556667777");
  });
});

describe("a failed WebRTC login request", () => {
  it.each<[string, unknown, boolean]>([
    ["a server error", new ApiError(500, null), true],
    ["a gateway that got no answer", new ApiError(504, null), true],
    ["no answer at all (offline)", new TypeError("Failed to fetch"), true],
    ["logins switched off for the workspace", new ApiError(503, { error: "provider_adapter_unavailable" }), false],
    ["a line the back-end does not have", new ApiError(404, { error: "not_found" }), false],
    ["a refused session", new ApiError(401, { error: "not_authenticated" }), false],
  ])("%s: service unreachable %s", (_name, error, unreachable) => {
    expect(serviceUnreachable(error)).toBe(unreachable);
  });
});
