import { describe, expect, it, vi } from "vitest";
import type { HttpClient } from "../api/http-client";
import { memoryStore } from "../storage/durable-store";
import { manualSessionRefresher } from "./refresher";
import { DURABLE_SESSION_KEY, SESSION_STORAGE_KEY, type SessionState, SessionStore, resumesPage } from "./session-store";

describe("where a sign-in lands", () => {
  it.each<[string, Pick<SessionState, "endReason" | "endedUserId">, boolean]>([
    ["the page's first sign-in keeps the address it was opened at", { endReason: null, endedUserId: null }, true],
    ["the same user after their session expired", { endReason: "session_expired", endedUserId: "usr_a" }, true],
    ["another user after a session expired", { endReason: "session_expired", endedUserId: "usr_b" }, false],
    ["anyone after a sign-out, the same user too", { endReason: "signed_out", endedUserId: "usr_a" }, false],
  ])("%s: %s", (_name, state, resumes) => {
    expect(resumesPage(state, "usr_a")).toBe(resumes);
  });
});

describe("the session on disk", () => {
  const ada = (accessToken: string, refreshToken: string) => ({ accessToken, refreshToken, user: { id: "usr_a", tenantId: "ws_1", roles: ["agent"] } });

  function local(initial: Record<string, string> = {}) {
    const map = new Map(Object.entries(initial));
    return {
      map,
      getItem: (key: string) => map.get(key) ?? null,
      setItem: (key: string, value: string) => void map.set(key, value),
      removeItem: (key: string) => void map.delete(key),
    };
  }

  it("starts with the durable store's session, newer than local storage's after a refresh the program did not outlive", async () => {
    const storage = local({ [SESSION_STORAGE_KEY]: JSON.stringify(ada("at-1", "rt-1")) });
    const durable = memoryStore();
    durable.map.set(DURABLE_SESSION_KEY, JSON.stringify(ada("at-2", "rt-2")));
    const store = new SessionStore(storage, durable);
    await store.restore();
    expect(store.getState().session?.refreshToken).toBe("rt-2");
    expect(JSON.parse(storage.map.get(SESSION_STORAGE_KEY)!).refreshToken).toBe("rt-2");
  });

  it.each<[string, string | undefined, string | null]>([
    ["a sign-out on disk wins over a session local storage still holds", "null", null],
    ["an earlier version's session, in local storage only, is kept and written to disk", undefined, "rt-1"],
    ["a damaged entry counts as signed out", "{not json", null],
  ])("%s", async (_name, onDisk, refreshToken) => {
    const storage = local({ [SESSION_STORAGE_KEY]: JSON.stringify(ada("at-1", "rt-1")) });
    const durable = memoryStore();
    if (onDisk !== undefined) durable.map.set(DURABLE_SESSION_KEY, onDisk);
    const store = new SessionStore(storage, durable);
    await store.restore();
    await store.saved();
    expect(store.getState().session?.refreshToken ?? null).toBe(refreshToken);
    if (refreshToken) expect(JSON.parse(durable.map.get(DURABLE_SESSION_KEY)!).refreshToken).toBe(refreshToken);
  });

  it("starts with local storage's session when the durable store does not answer", async () => {
    vi.useFakeTimers();
    try {
      const durable = { ...memoryStore(), entries: () => new Promise<Array<[string, string]>>(() => {}) };
      const store = new SessionStore(local({ [SESSION_STORAGE_KEY]: JSON.stringify(ada("at-1", "rt-1")) }), durable);
      const restored = store.restore(3_000);
      await vi.advanceTimersByTimeAsync(3_000);
      await restored;
      expect(store.getState().session?.refreshToken).toBe("rt-1");
    } finally {
      vi.useRealTimers();
    }
  });

  it("hands out a refreshed token only once the new session is on disk, and writes a sign-out there too", async () => {
    const durable = memoryStore();
    // Writes wait until the test lets the next one reach the disk.
    const waiting: Array<() => void> = [];
    const slow = { ...durable, put: (key: string, value: string) => new Promise<void>((resolve) => waiting.push(() => void durable.put(key, value).then(resolve))) };
    const release = async () => {
      await vi.waitFor(() => expect(waiting.length).toBeGreaterThan(0));
      waiting.shift()!();
    };
    const store = new SessionStore(local(), slow);
    store.signIn(ada("at-1", "rt-1"));
    await release();
    await store.saved();
    const http = { requestParsed: vi.fn(async () => ({ accessToken: "at-2", refreshToken: "rt-2", user: ada("", "").user })) };
    const refresh = manualSessionRefresher(http as unknown as HttpClient, store);
    let handedOut: string | null | undefined;
    void refresh("at-1").then((token) => (handedOut = token));
    await vi.waitFor(() => expect(store.getState().session?.refreshToken).toBe("rt-2"));
    await Promise.resolve();
    expect(handedOut).toBeUndefined();
    expect(JSON.parse(durable.map.get(DURABLE_SESSION_KEY)!).refreshToken).toBe("rt-1");
    await release();
    await vi.waitFor(() => expect(handedOut).toBe("at-2"));
    expect(JSON.parse(durable.map.get(DURABLE_SESSION_KEY)!).refreshToken).toBe("rt-2");

    store.end("signed_out");
    await release();
    await store.saved();
    expect(durable.map.get(DURABLE_SESSION_KEY)).toBe("null");
  });
});
