import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackendReach, REACH_RETRY_MS, failedWithoutData, retryWhileUnreachable, watchedFetch } from "./reachability";

describe("back-end reach", () => {
  it.each<[string, { response: Response } | { error: unknown }, boolean]>([
    ["a refused connection", { error: new TypeError("Failed to fetch") }, true],
    ["a gateway whose service is down", { response: new Response(null, { status: 502 }) }, true],
    ["a service unavailable", { response: new Response(null, { status: 503 }) }, true],
    ["a gateway time-out", { response: new Response(null, { status: 504 }) }, true],
    ["an answer", { response: new Response("{}", { status: 200 }) }, false],
    ["a refusal of the request", { response: new Response(null, { status: 401 }) }, false],
    ["a failure of the back-end itself", { response: new Response(null, { status: 500 }) }, false],
  ])("%s makes it unreachable: %s", (_name, outcome, unreachable) => {
    const reach = new BackendReach();
    reach.observe(outcome);
    expect(reach.isUnreachable()).toBe(unreachable);
  });

  it("leaves it as it was for a request the page took back", () => {
    const reach = new BackendReach();
    reach.observe({ error: new TypeError("Failed to fetch") });
    reach.observe({ error: new DOMException("aborted", "AbortError") });
    expect(reach.isUnreachable()).toBe(true);
  });

  it("hears every request through the watched fetch and still hands its outcome on", async () => {
    const reach = new BackendReach();
    const down = watchedFetch(() => Promise.reject(new TypeError("Failed to fetch")), reach);
    await expect(down("http://127.0.0.1:3000/features")).rejects.toThrow("Failed to fetch");
    expect(reach.isUnreachable()).toBe(true);
    const up = watchedFetch(() => Promise.resolve(new Response(null, { status: 401 })), reach);
    expect((await up("http://127.0.0.1:3000/features")).status).toBe(401);
    expect(reach.isUnreachable()).toBe(false);
  });

  it("tells a query that failed with nothing to show from one that keeps its data", () => {
    expect(failedWithoutData({ isError: true, data: undefined })).toBe(true);
    expect(failedWithoutData({ isError: true, data: { items: [] } })).toBe(false);
    expect(failedWithoutData({ isError: false, data: undefined })).toBe(false);
  });
});

describe("asking again while the back-end is unreachable", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks every few seconds while it is down, reads again once it answers, then stops asking", async () => {
    const reach = new BackendReach();
    let answering = false;
    const probe = vi.fn(() => {
      reach.observe(answering ? { response: new Response(null, { status: 401 }) } : { error: new TypeError("Failed to fetch") });
      return answering ? Promise.resolve() : Promise.reject(new TypeError("Failed to fetch"));
    });
    const onBack = vi.fn();
    const stop = retryWhileUnreachable({ reach, probe, onBack });

    await vi.advanceTimersByTimeAsync(REACH_RETRY_MS * 3);
    expect(probe).not.toHaveBeenCalled();

    reach.observe({ error: new TypeError("Failed to fetch") });
    await vi.advanceTimersByTimeAsync(REACH_RETRY_MS);
    expect(probe).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(REACH_RETRY_MS);
    expect(probe).toHaveBeenCalledTimes(2);
    expect(onBack).not.toHaveBeenCalled();

    answering = true;
    await vi.advanceTimersByTimeAsync(REACH_RETRY_MS);
    expect(probe).toHaveBeenCalledTimes(3);
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(reach.isUnreachable()).toBe(false);

    await vi.advanceTimersByTimeAsync(REACH_RETRY_MS * 3);
    expect(probe).toHaveBeenCalledTimes(3);
    stop();
  });

  it("reads again at once when another request hears the back-end first", async () => {
    const reach = new BackendReach();
    const probe = vi.fn(() => Promise.resolve());
    const onBack = vi.fn();
    const stop = retryWhileUnreachable({ reach, probe, onBack });
    reach.observe({ error: new TypeError("Failed to fetch") });
    reach.observe({ response: new Response("{}", { status: 200 }) });
    expect(onBack).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(REACH_RETRY_MS * 2);
    expect(probe).not.toHaveBeenCalled();
    stop();
  });
});
