import { describe, expect, it, vi } from "vitest";
import { useDevBackend } from "@/test/dev-backend";
import { manualSessionRefresher } from "../session/refresher";
import { SessionStore } from "../session/session-store";
import { API_BASE_URL } from "./build-settings";
import { ApiError } from "./api-error";
import { INVALID_REPLY_TEXT, InvalidReplyError, NO_ANSWER_TEXT, NoAnswerError, createHttpClient, resolveUrl } from "./http-client";
import { z } from "zod/mini";

const dev = useDevBackend();

function memoryStorage(): Storage {
  const map = new Map<string, string>();
  return {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
    clear: () => map.clear(),
    key: () => null,
    get length() {
      return map.size;
    },
  };
}

// A signed-in client against the development back-end, as the application wires it.
async function signedIn() {
  const { users } = await dev.workspace();
  const store = new SessionStore(memoryStorage());
  const http = createHttpClient({ baseUrl: API_BASE_URL, tokens: store });
  http.setRefresher(manualSessionRefresher(http, store));
  const session = await http.request("/auth/login", { method: "POST", body: { email: users.agent.email, password: users.agent.password }, anonymous: true });
  store.signIn(session as Parameters<SessionStore["signIn"]>[0]);
  return { store, http, user: users.agent };
}

describe("HTTP client", () => {
  it.each([
    ["https://api.velmara.app", "/features", "https://api.velmara.app/features"],
    ["https://api.velmara.app/", "features", "https://api.velmara.app/features"],
    ["https://api.velmara.app", "https://other.example/x", "https://other.example/x"],
    ["http://127.0.0.1:3000", "HTTP://127.0.0.1:3000/y", "HTTP://127.0.0.1:3000/y"],
  ])("resolves %s + %s", (base, path, url) => {
    expect(resolveUrl(base, path)).toBe(url);
  });

  it("sends JSON with the bearer token and parses the reply", async () => {
    const fetchSpy = vi.fn(async () => new Response('{"ok":true}', { status: 200 }));
    const http = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => "tok" }, fetch: fetchSpy });
    await expect(http.request("/x", { method: "PUT", body: { a: 1 } })).resolves.toEqual({ ok: true });
    expect(fetchSpy).toHaveBeenCalledWith("https://api.test/x", {
      method: "PUT",
      headers: { "content-type": "application/json", authorization: "Bearer tok" },
      body: '{"a":1}',
    });
  });

  // Screens show a failed request's message as it is: it must be a person's sentence, never the
  // browser's "Failed to fetch" or a schema's complaint.
  it.each<[string, () => Promise<Response>, string, string]>([
    ["a refused connection", () => Promise.reject(new TypeError("Failed to fetch")), "NoAnswerError", NO_ANSWER_TEXT],
    ["a reply the schema refuses", async () => new Response('{"count":"two"}', { status: 200 }), "InvalidReplyError", INVALID_REPLY_TEXT],
    ["an abort", () => Promise.reject(new DOMException("The user aborted a request.", "AbortError")), "AbortError", "The user aborted a request."],
  ])("fails %s with a message a screen can show", async (_name, answer, errorName, message) => {
    const http = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => "tok" }, fetch: vi.fn(answer) });
    const error: unknown = await http.requestParsed("/x", z.object({ count: z.number() })).catch((e: unknown) => e);
    expect(error).toMatchObject({ name: errorName, message });
  });

  it("keeps what went wrong for the logs", async () => {
    const cause = new TypeError("Failed to fetch");
    const down = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => "tok" }, fetch: vi.fn(() => Promise.reject(cause)) });
    const noAnswer = await down.request("/x").catch((e: unknown) => e);
    expect(noAnswer).toBeInstanceOf(NoAnswerError);
    expect((noAnswer as NoAnswerError).reason).toBe(cause);
    const odd = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => "tok" }, fetch: vi.fn(async () => new Response("{}", { status: 200 })) });
    const invalid = await odd.requestParsed("/x", z.object({ count: z.number() })).catch((e: unknown) => e);
    expect(invalid).toBeInstanceOf(InvalidReplyError);
    expect((invalid as InvalidReplyError).detail).toMatch(/^invalid reply from \/x: count: /);
  });

  it("takes the direction controls out of every text it reads in", async () => {
    const reply = { clientName: "Evil \u202Eppa", scopes: ["a\u2067b"], count: 2 };
    const fetchSpy = vi.fn(async () => new Response(JSON.stringify(reply), { status: 200 }));
    const http = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => "tok" }, fetch: fetchSpy });
    await expect(http.request("/r")).resolves.toEqual({ clientName: "Evil ppa", scopes: ["ab"], count: 2 });
    fetchSpy.mockImplementation(async () => new Response("Hello \u202Edlrow", { status: 200 }));
    await expect(http.request("/t", { reply: "text" })).resolves.toBe("Hello dlrow");
  });

  it("sends bytes as they are and reads a binary reply, uncached when asked", async () => {
    const fetchSpy = vi.fn(async () => new Response(new Uint8Array([1, 2, 3]), { status: 200, headers: { "content-type": "audio/wav" } }));
    const http = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => "tok" }, fetch: fetchSpy });
    const body = new Uint8Array([82, 73, 70, 70]);
    await http.request("/g", { method: "POST", body, headers: { "content-type": "audio/wav" } });
    expect(fetchSpy).toHaveBeenLastCalledWith("https://api.test/g", { method: "POST", headers: { "content-type": "audio/wav", authorization: "Bearer tok" }, body });
    const blob = await http.requestBlob("/g/audio", { cache: "no-store" });
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 3]);
    expect(fetchSpy).toHaveBeenLastCalledWith("https://api.test/g/audio", { method: "GET", headers: { authorization: "Bearer tok" }, cache: "no-store" });
  });

  it("keeps a caller's content type and reads an unparsable 2xx body as null", async () => {
    const fetchSpy = vi.fn(async () => new Response("not json", { status: 200 }));
    const http = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => null }, fetch: fetchSpy });
    await expect(http.request("/t", { method: "POST", body: "raw", headers: { "Content-Type": "text/plain" }, anonymous: true })).resolves.toBeNull();
    expect(fetchSpy).toHaveBeenCalledWith("https://api.test/t", { method: "POST", headers: { "Content-Type": "text/plain" }, body: "raw" });
  });

  it("sends nothing that needs the session when there is none, and refuses it as the back-end would", async () => {
    const fetchSpy = vi.fn(async () => Response.json({ features: {} }));
    const http = createHttpClient({ baseUrl: "https://api.test", tokens: { accessToken: () => null }, fetch: fetchSpy });
    const error = await http.request("/features").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: 401, code: "not_authenticated" });
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("raises ApiError with status, code and body for a failure", async () => {
    const { http, user } = await signedIn();
    await dev.control("POST", "/__test/faults", { path: "/features", userId: user.id, status: 429, body: { error: "rate_limited" } });
    const error = await http.request("/features").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: 429, code: "rate_limited", body: { error: "rate_limited" } });
  });

  it("lets two parallel 401s share one refresh and repeats each request once", async () => {
    const { http, store, user } = await signedIn();
    const before = store.accessToken();
    await dev.control("POST", `/__test/users/${user.id}/expire-access`);
    const [a, b] = await Promise.all([http.request("/features"), http.request("/v1/me")]);
    expect(a).toHaveProperty("features");
    expect(b).toHaveProperty("user.id", user.id);
    const refreshes = dev.backend.store.requests.filter((r) => r.path === "/auth/refresh" && r.at >= 0);
    expect(refreshes.filter((r) => r.status === 200)).toHaveLength(1);
    expect(dev.requests(user.id, "/features").map((r) => r.status)).toEqual([200]);
    expect(store.accessToken()).not.toBe(before);
    // The stored session carries the new tokens.
    expect(JSON.parse(JSON.stringify(store.getState().session))).toMatchObject({ accessToken: store.accessToken() });
  });

  it("lets the real-time service's token refresh join the one a 401 started", async () => {
    const { http, store, user } = await signedIn();
    const before = store.accessToken()!;
    const refreshes = () => dev.backend.store.requests.filter((r) => r.path === "/auth/refresh" && r.status === 200).length;
    const refreshesBefore = refreshes();
    await dev.control("POST", `/__test/users/${user.id}/expire-access`);
    const [reply, fresh] = await Promise.all([http.request("/features"), http.refreshAccess(before)]);
    expect(reply).toHaveProperty("features");
    expect(fresh).toBe(store.accessToken());
    expect(fresh).not.toBe(before);
    expect(refreshes()).toBe(refreshesBefore + 1);
  });

  it("returns a second 401 as the error", async () => {
    const { http, user } = await signedIn();
    await dev.control("POST", "/__test/faults", { path: "/features", userId: user.id, status: 401, body: { error: "not_authenticated" }, times: 5 });
    const error = await http.request("/features").catch((e: unknown) => e);
    expect(error).toMatchObject({ status: 401, code: "not_authenticated" });
    expect(dev.backend.store.requests.filter((r) => r.path === "/features" && r.status === 401).length).toBeGreaterThanOrEqual(2);
  });

  it("never refreshes for recent_authentication_required", async () => {
    const { http, store, user } = await signedIn();
    const token = store.accessToken();
    const refreshesBefore = dev.backend.store.requests.filter((r) => r.path === "/auth/refresh").length;
    await dev.control("POST", "/__test/faults", { path: "/v1/me", userId: user.id, status: 401, body: { error: "recent_authentication_required" } });
    await expect(http.request("/v1/me")).rejects.toMatchObject({ code: "recent_authentication_required" });
    expect(dev.backend.store.requests.filter((r) => r.path === "/auth/refresh")).toHaveLength(refreshesBefore);
    expect(store.accessToken()).toBe(token);
  });

  it("ends the session with session_expired when the refresh itself is refused", async () => {
    const { http, store, user } = await signedIn();
    await dev.control("POST", `/__test/users/${user.id}/expire-access`);
    await dev.control("POST", "/__test/faults", { path: "/auth/refresh", status: 401, body: { error: "not_authenticated" } });
    await expect(http.request("/features")).rejects.toMatchObject({ status: 401 });
    expect(store.getState()).toMatchObject({ session: null, endReason: "session_expired" });
  });

  it.each([
    ["a bare 503", undefined, "refresh_failed"],
    ["a coded failure", { error: "rate_limited" }, "Too many attempts. Wait a few minutes and try again."],
  ])("keeps the session and shows the problem when the refresh fails with %s", async (_name, body, text) => {
    const { http, store, user } = await signedIn();
    await dev.control("POST", `/__test/users/${user.id}/expire-access`);
    await dev.control("POST", "/__test/faults", { path: "/auth/refresh", status: 503, body });
    await expect(http.request("/features")).rejects.toMatchObject({ status: 401 });
    expect(store.getState().session).not.toBeNull();
    expect(store.getState().refreshProblem).toBe(text);
  });
});
