import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppPresenceBody } from "@/contracts/api/presence.schemas";
import { PRESENCE_UNAVAILABLE, PresenceHeartbeat, type PresenceInputs } from "./presence-heartbeat";

const id = "6f1c2a8e-3b7d-4c55-9e1a-0d2b3c4d5e6f";
const base: PresenceInputs = { pathname: "/phone", viewId: "phone", accessToken: "t1", visible: true, callcenter: false };

describe("presence heartbeat", () => {
  let puts: AppPresenceBody[];
  let put: ReturnType<typeof vi.fn<(body: AppPresenceBody) => Promise<unknown>>>;
  let removes: string[];
  let problems: Array<string | null>;
  let heartbeat: PresenceHeartbeat;

  beforeEach(() => {
    vi.useFakeTimers();
    puts = [];
    put = vi.fn((body: AppPresenceBody) => (puts.push(body), Promise.resolve(null)));
    removes = [];
    problems = [];
    heartbeat = new PresenceHeartbeat({
      clientInstanceId: id,
      surface: "desktop",
      put,
      remove: (clientInstanceId) => removes.push(clientInstanceId),
      onProblem: (message) => problems.push(message),
    });
  });

  afterEach(() => {
    heartbeat.stop();
    vi.useRealTimers();
  });

  it("reports at once and then every 30 s", async () => {
    heartbeat.update(base);
    expect(puts).toEqual([{ clientInstanceId: id, surface: "desktop", pathname: "/phone", viewId: "phone" }]);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(puts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(puts).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(puts).toHaveLength(4);
  });

  it.each<[string, Partial<PresenceInputs>, number]>([
    ["a route change", { pathname: "/contacts", viewId: "contacts" }, 2],
    ["a token change", { accessToken: "t2" }, 2],
    ["nothing new", {}, 1],
    ["the call-centre feature alone", { callcenter: true }, 1],
    ["the page hidden, without the call-centre feature", { visible: false }, 1],
  ])("reports again on %s", (_name, change, count) => {
    heartbeat.update(base);
    heartbeat.update({ ...base, ...change });
    expect(puts).toHaveLength(count);
  });

  it("keeps quiet while hidden unless the call-centre feature is on", async () => {
    heartbeat.update({ ...base, visible: false });
    await vi.advanceTimersByTimeAsync(90_000);
    expect(puts).toHaveLength(0);
    heartbeat.update({ ...base, visible: true });
    expect(puts).toHaveLength(1);

    heartbeat.update({ ...base, visible: false, callcenter: true });
    expect(puts).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(puts).toHaveLength(3);
  });

  it("shows the problem after a failed report and clears it after the next good one", async () => {
    put.mockRejectedValueOnce(new Error("Service unavailable"));
    heartbeat.update(base);
    await vi.advanceTimersByTimeAsync(0);
    expect(problems).toEqual([PRESENCE_UNAVAILABLE]);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(problems).toEqual([PRESENCE_UNAVAILABLE, null]);
  });

  it("lets only the newest report decide what is shown", async () => {
    let failFirst!: () => void;
    put.mockImplementationOnce(() => new Promise((_, reject) => (failFirst = () => reject(new Error("late")))));
    heartbeat.update(base);
    heartbeat.update({ ...base, pathname: "/contacts", viewId: "contacts" });
    await vi.advanceTimersByTimeAsync(0);
    failFirst();
    await vi.advanceTimersByTimeAsync(0);
    expect(problems).toEqual([null]);
  });

  it("says goodbye on page hide and on stop, and stops reporting", async () => {
    heartbeat.update(base);
    heartbeat.pageHidden();
    expect(removes).toEqual([id]);
    heartbeat.stop();
    expect(removes).toEqual([id, id]);
    heartbeat.update({ ...base, pathname: "/contacts" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(puts).toHaveLength(1);
  });
});
