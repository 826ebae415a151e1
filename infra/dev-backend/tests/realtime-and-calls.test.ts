// @vitest-environment node
// The real-time, presence and call paths of the development back-end, and the real-time service
// delivering what a handler publishes to a real `centrifuge` client.
import { Centrifuge } from "centrifuge";
import { WebSocket } from "undici";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type Backend, createBackend } from "../src/app";
import { realtimeService } from "../src/realtime/service";
import { appPresence } from "../src/routes/presence";
import type { RunningService } from "../src/service-definition";
import { type SeededWorkspace, seedWorkspace } from "../src/store/seed";

const API = "http://api.test";

let backend: Backend;
let seeded: SeededWorkspace;

async function call(method: string, path: string, token: string | null, body?: unknown) {
  const headers: Record<string, string> = {};
  if (token) headers.authorization = `Bearer ${token}`;
  if (body !== undefined) headers["content-type"] = "application/json";
  const response = await backend.handle(
    new Request(`${API}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) }),
  );
  const text = await response.text();
  return { status: response.status, body: text === "" ? null : (JSON.parse(text) as unknown) };
}

function signIn(key: keyof SeededWorkspace["users"]): string {
  const user = backend.store.users.get(seeded.users[key].id)!;
  return backend.store.issueSession(user).accessToken;
}

// A call of a minute ago: newer than every seeded one.
const minuteAgo = Date.now() - 60_000;
const iso = (offsetMs: number) => new Date(minuteAgo + offsetMs).toISOString();
const report = {
  provider: "telnyx",
  providerCallId: "sess-42",
  direction: "outbound",
  callerNumber: "+14155550103",
  calleeNumber: "+14155550142",
  startedAt: iso(0),
  answeredAt: iso(5000),
  endedAt: null,
  durationSeconds: null,
  hangupCause: null,
  endDisposition: null,
};

beforeEach(() => {
  backend = createBackend({ testMode: true, seed: false });
  seeded = seedWorkspace(backend.store, { emailTag: "t1" });
});

describe("POST /realtime/subscription-token", () => {
  it.each([
    ["the workspace's company channel", "agent", (s: SeededWorkspace) => `company:${s.workspace.id}`, 200],
    ["the user's own channel", "agent", (s: SeededWorkspace) => `user:${s.users.agent.id}`, 200],
    ["another user's channel", "agent", (s: SeededWorkspace) => `user:${s.users.owner.id}`, 403],
    ["the supervisor channel as an agent", "agent", (s: SeededWorkspace) => `supervisor:${s.workspace.id}`, 403],
    ["the supervisor channel as a supervisor", "supervisor", (s: SeededWorkspace) => `supervisor:${s.workspace.id}`, 200],
    ["another workspace's channel", "owner", () => "company:ws_other", 403],
    ["a channel of no kind", "owner", () => "queues:x", 400],
  ] as const)("answers for %s", async (_name, who, channel, status) => {
    const reply = await call("POST", "/realtime/subscription-token", signIn(who), { channel: channel(seeded) });
    expect(reply.status).toBe(status);
    if (status === 200) expect(reply.body).toEqual({ token: expect.stringMatching(/^sub_/) });
    if (status === 403) expect(reply.body).toMatchObject({ error: "insufficient_scope" });
  });

  it("needs a signed-in caller", async () => {
    expect((await call("POST", "/realtime/subscription-token", null, { channel: "company:x" })).status).toBe(401);
  });
});

describe("app presence", () => {
  const body = {
    clientInstanceId: "6f1c2a8e-3b7d-4c55-9e1a-0d2b3c4d5e6f",
    surface: "desktop",
    pathname: "/contacts",
    viewId: "contacts",
  };

  it("keeps what the heartbeat reports and forgets it on DELETE by its owner only", async () => {
    const agent = signIn("agent");
    expect((await call("PUT", "/v1/me/app-presence", agent, body)).status).toBe(204);
    expect(appPresence(backend.store).get(body.clientInstanceId)).toMatchObject({ ...body, userId: seeded.users.agent.id });
    expect((await call("DELETE", `/v1/me/app-presence/${body.clientInstanceId}`, signIn("owner"))).status).toBe(204);
    expect(appPresence(backend.store).has(body.clientInstanceId)).toBe(true);
    expect((await call("DELETE", `/v1/me/app-presence/${body.clientInstanceId}`, agent)).status).toBe(204);
    expect(appPresence(backend.store).has(body.clientInstanceId)).toBe(false);
  });

  it.each([
    ["a client instance id that is no UUID", { clientInstanceId: "abc" }],
    ["an unknown surface", { surface: "ios" }],
    ["a path without its slash", { pathname: "contacts" }],
  ])("refuses %s", async (_name, change) => {
    expect((await call("PUT", "/v1/me/app-presence", signIn("agent"), { ...body, ...change })).status).toBe(400);
  });
});

describe("call sessions and call reports", () => {
  it("lists the caller's own calls newest first, with the other party's contact name", async () => {
    const reply = (await call("GET", "/call-sessions?limit=25", signIn("agent"))).body as { items: Array<Record<string, unknown>> };
    expect(reply.items).toHaveLength(4);
    expect(reply.items.every((item) => item.userId === seeded.users.agent.id)).toBe(true);
    const starts = reply.items.map((item) => Date.parse(item.startedAt as string));
    expect([...starts].sort((a, b) => b - a)).toEqual(starts);
    expect(reply.items[0]).toMatchObject({ remoteName: "Priya Patel", hangupCause: "normal_clearing", endDisposition: "ended" });
    expect(reply.items[2]).toMatchObject({ answeredAt: null, hangupCause: "no_answer" });
  });

  it.each([
    ["limit=2", 200, 2],
    ["limit=0", 400, 0],
    ["limit=abc", 400, 0],
  ])("reads the query %s", async (query, status, count) => {
    const reply = await call("GET", `/call-sessions?${query}`, signIn("agent"));
    expect(reply.status).toBe(status);
    if (status === 200) expect((reply.body as { items: unknown[] }).items).toHaveLength(count);
  });

  it("creates a call session from the first report, completes it from the ended one, and publishes each change", async () => {
    const published: Array<{ channel: string; data: unknown }> = [];
    backend.store.bus.subscribe((publication) => published.push(publication));
    const agent = signIn("agent");
    const first = await call("POST", "/call-reports", agent, report);
    expect(first.status).toBe(200);
    const { callSessionId } = first.body as { callSessionId: string };
    const ended = { ...report, endedAt: iso(65_000), durationSeconds: 60, hangupCause: "normal_clearing", endDisposition: "ended" };
    expect((await call("POST", "/call-reports", agent, ended)).body).toEqual({ callSessionId });
    // A connected report arriving late does not reopen the call.
    await call("POST", "/call-reports", agent, report);

    const list = (await call("GET", "/call-sessions?limit=1", agent)).body as { items: Array<Record<string, unknown>> };
    expect(list.items[0]).toMatchObject({
      id: callSessionId,
      providerCallId: "sess-42",
      remoteName: "Priya Patel",
      endedAt: iso(65_000),
      durationSeconds: 60,
    });
    const event = { type: "cdr.call_session.updated", payload: { callSessionId } };
    expect(published.slice(0, 2)).toEqual([
      { channel: `company:${seeded.workspace.id}`, data: event },
      { channel: `user:${seeded.users.agent.id}`, data: event },
    ]);
    expect(published).toHaveLength(6);
  });

  it.each([
    ["a missed call to the line", { hangupCause: "originator_cancel", endDisposition: "ended" }, true],
    ["a call declined here", { hangupCause: "no_answer", endDisposition: "rejected" }, false],
    ["an answered call", { answeredAt: iso(5000), durationSeconds: 60, hangupCause: "normal_clearing", endDisposition: "ended" }, false],
  ])("files %s in the person's own box, seen by them only: %s", async (_name, change, filed) => {
    const agent = signIn("agent");
    const inbound = { ...report, providerCallId: "sess-in", direction: "inbound", callerNumber: "+12125550111", calleeNumber: "+14155550103" };
    const ended = { ...inbound, answeredAt: null, endedAt: iso(20_000), ...change };
    const { callSessionId } = (await call("POST", "/call-reports", agent, ended)).body as { callSessionId: string };
    const inbox = async (token: string) =>
      ((await call("GET", "/call-sessions?view=inbox&state=mine", token)).body as { items: Array<{ id: string; mailbox: unknown }> }).items;
    const mine = (await inbox(agent)).find((item) => item.id === callSessionId);
    expect(mine?.mailbox ?? null).toEqual(filed ? { id: expect.any(String), name: "Your line", shared: false } : null);
    const boxes = async (token: string) =>
      ((await call("GET", "/call-sessions/filter-options?kind=mailbox", token)).body as { options: Array<{ label: string }> }).options.map((o) => o.label);
    expect((await boxes(agent)).includes("Your line")).toBe(filed);
    const supervisor = signIn("supervisor");
    expect((await inbox(supervisor)).map((item) => item.id)).not.toContain(callSessionId);
    expect((await call("GET", `/call-sessions/${callSessionId}`, supervisor)).body).not.toMatchObject({ mailbox: expect.anything() });
    expect(await boxes(supervisor)).not.toContain("Your line");
  });

  it.each([
    ["no provider call id", { providerCallId: "" }],
    ["an unknown direction", { direction: "sideways" }],
    ["a negative duration", { durationSeconds: -1 }],
    ["a missing start time", { startedAt: undefined }],
  ])("refuses a report with %s", async (_name, change) => {
    expect((await call("POST", "/call-reports", signIn("agent"), { ...report, ...change })).status).toBe(400);
  });
});

describe("real-time service", () => {
  let service: RunningService;
  let client: Centrifuge | null = null;

  beforeEach(async () => {
    service = await realtimeService.start({ store: backend.store, host: "127.0.0.1", port: 0, testMode: true });
  });

  afterEach(async () => {
    client?.disconnect();
    await service.close();
  });

  it("lets a signed-in user subscribe with the HTTP side's tokens and delivers what a handler publishes", async () => {
    const agent = signIn("agent");
    client = new Centrifuge(`${service.url}/connection/websocket`, { token: agent, websocket: WebSocket });
    const channel = `user:${seeded.users.agent.id}`;
    const subscription = client.newSubscription(channel, {
      getToken: async () => ((await call("POST", "/realtime/subscription-token", agent, { channel })).body as { token: string }).token,
    });
    const received: unknown[] = [];
    subscription.on("publication", (ctx) => received.push(ctx.data));
    const subscribed = new Promise((resolve) => subscription.once("subscribed", resolve));
    subscription.subscribe();
    client.connect();
    await subscribed;

    await call("POST", "/call-reports", agent, report);
    const deadline = Date.now() + 3000;
    while (received.length === 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10));
    expect(received).toEqual([{ type: "cdr.call_session.updated", payload: { callSessionId: expect.any(String) } }]);
  });

  it("refuses a connection with an access token that was never issued", async () => {
    client = new Centrifuge(`${service.url}/connection/websocket`, { token: "at_forged", websocket: WebSocket });
    const disconnected = new Promise<{ code: number }>((resolve) => client!.once("disconnected", resolve));
    client.connect();
    expect((await disconnected).code).toBe(3500);
  });
});
