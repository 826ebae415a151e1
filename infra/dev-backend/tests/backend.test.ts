// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createBackend } from "../src/app";
import { DEMO_PASSWORD } from "../src/store/seed";

const API = "http://127.0.0.1:3000";

function call(backend: ReturnType<typeof createBackend>, method: string, path: string, body?: unknown, headers: Record<string, string> = {}) {
  return backend.handle(
    new Request(`${API}${path}`, {
      method,
      headers: { ...(body === undefined ? {} : { "content-type": "application/json" }), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    }),
  );
}

describe("development back-end", () => {
  it("has test controls only in test mode", async () => {
    expect((await call(createBackend(), "POST", "/__test/workspaces", {})).status).toBe(404);
    expect((await call(createBackend({ testMode: true }), "POST", "/__test/workspaces", {})).status).toBe(201);
  });

  it("grows a workspace's address book on request, every number its own", async () => {
    const backend = createBackend({ testMode: true });
    const seeded = (await (await call(backend, "POST", "/__test/workspaces", {})).json()) as { workspace: { id: string }; users: { owner: { email: string; password: string } } };
    expect((await call(backend, "POST", `/__test/workspaces/${seeded.workspace.id}/many-contacts`, { contacts: 5_000, organizations: 200 })).status).toBe(201);
    const login = (await (await call(backend, "POST", "/auth/login", seeded.users.owner)).json()) as { accessToken: string };
    const auth = { authorization: `Bearer ${login.accessToken}` };
    let cursor: string | null = null;
    let contacts = 0;
    do {
      const page = (await (await call(backend, "GET", `/v1/contacts?limit=100${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ""}`, undefined, auth)).json()) as {
        items: unknown[];
        nextCursor: string | null;
      };
      contacts += page.items.length;
      cursor = page.nextCursor;
    } while (cursor);
    expect(contacts).toBeGreaterThanOrEqual(5_000);
    const numbers = [...backend.store.contacts.values(), ...backend.store.organizations.values()]
      .filter((r) => r.workspaceId === seeded.workspace.id)
      .flatMap((r) => r.phoneNumbers.map((n) => n.e164));
    expect(new Set(numbers).size).toBe(numbers.length);
  });

  it("grows a workspace's missed calls, people, numbers and queues on request", async () => {
    const backend = createBackend({ testMode: true });
    const seeded = (await (await call(backend, "POST", "/__test/workspaces", {})).json()) as { workspace: { id: string }; users: { owner: { email: string; password: string } } };
    const login = (await (await call(backend, "POST", "/auth/login", seeded.users.owner)).json()) as { accessToken: string };
    const auth = { authorization: `Bearer ${login.accessToken}` };
    const size = async ([path, key]: readonly [string, string]) =>
      ((await (await call(backend, "GET", path, undefined, auth)).json()) as Record<string, unknown[]>)[key]?.length;
    const lists = [
      ["/v1/members", "items"],
      ["/v1/numbers/call-handling", "items"],
      ["/v1/callcenter/queues", "queues"],
    ] as const;
    const counts = await Promise.all(lists.map(size));
    expect((await call(backend, "POST", `/__test/workspaces/${seeded.workspace.id}/long-lists`, { missedCalls: 300, members: 20, numbers: 30, queues: 40 })).status).toBe(201);
    expect(await Promise.all(lists.map(size))).toEqual(counts.map((n, i) => (n ?? 0) + ([20, 30, 40][i] ?? 0)));
    let cursor: string | null = null;
    let missed = 0;
    do {
      const page = (await (await call(backend, "GET", `/call-sessions?view=inbox&state=open&limit=100${cursor ? `&cursor=${encodeURIComponent(cursor)}` : ""}`, undefined, auth)).json()) as {
        items: unknown[];
        nextCursor: string | null;
      };
      missed += page.items.length;
      cursor = page.nextCursor;
    } while (cursor);
    expect(missed).toBeGreaterThanOrEqual(300);
  });

  it("signs the demo owner in and answers the workspace's features with the token", async () => {
    const backend = createBackend();
    const login = await call(backend, "POST", "/auth/login", { email: "Owner@Demo.Velmara.test", password: DEMO_PASSWORD });
    expect(login.status).toBe(200);
    const session = (await login.json()) as { accessToken: string; user: { roles: string[]; tenantId: string } };
    expect(session.user).toMatchObject({ roles: ["owner"], tenantId: "ws_demo" });
    const features = await call(backend, "GET", "/features", undefined, { authorization: `Bearer ${session.accessToken}` });
    expect(((await features.json()) as { features: Record<string, boolean> }).features.callcenter).toBe(true);
    expect((await call(backend, "GET", "/features")).status).toBe(401);
  });

  it.each([
    ["a wrong password", { email: "agent@demo.velmara.test", password: "nope" }, 401, "invalid_credentials"],
    ["a body that does not fit", { email: "agent@demo.velmara.test" }, 400, "invalid_body"],
  ])("answers %s with its error code", async (_name, body, status, code) => {
    const reply = await call(createBackend(), "POST", "/auth/login", body);
    expect(reply.status).toBe(status);
    expect(((await reply.json()) as { error: string }).error).toBe(code);
  });

  it("answers a preflight from the page's origin", async () => {
    const reply = await call(createBackend(), "OPTIONS", "/features", undefined, {
      origin: "velmara-app://localhost",
      "access-control-request-method": "GET",
      "access-control-request-headers": "authorization",
    });
    expect(reply.status).toBe(204);
    expect(reply.headers.get("access-control-allow-origin")).toBe("velmara-app://localhost");
    expect(reply.headers.get("access-control-allow-headers")).toContain("authorization");
  });

  it("refresh tokens work once", async () => {
    const backend = createBackend();
    const session = (await (await call(backend, "POST", "/auth/login", { email: "agent@demo.velmara.test", password: DEMO_PASSWORD })).json()) as { refreshToken: string };
    expect((await call(backend, "POST", "/auth/refresh", { refreshToken: session.refreshToken })).status).toBe(200);
    expect((await call(backend, "POST", "/auth/refresh", { refreshToken: session.refreshToken })).status).toBe(401);
  });
});
