// @vitest-environment node
// The call centre's paths of the development back-end: scripted transfers with their consult
// legs, monitors with their signed tokens, wrap-ups with their idempotency key, and who may do what.
import { beforeEach, describe, expect, it } from "vitest";
import { type Backend, createBackend } from "../src/app";
import { type SeededWorkspace, seedWorkspace } from "../src/store/seed";
import { Store } from "../src/store/store";

const API = "http://api.test";
let now = Date.parse("2024-05-01T09:00:00Z");
let backend: Backend;
let seeded: SeededWorkspace;
const tokens: Record<string, string> = {};

async function call(method: string, path: string, options: { as?: "owner" | "supervisor" | "agent"; body?: unknown; headers?: Record<string, string> } = {}) {
  const headers: Record<string, string> = { ...(options.headers ?? {}) };
  if (options.body !== undefined) headers["content-type"] = "application/json";
  if (options.as) headers.authorization = `Bearer ${tokens[options.as]}`;
  const reply = await backend.handle(new Request(`${API}${path}`, { method, headers, body: options.body === undefined ? undefined : JSON.stringify(options.body) }));
  const text = await reply.text();
  return { status: reply.status, body: (text ? JSON.parse(text) : null) as Record<string, any> };
}

beforeEach(() => {
  now = Date.parse("2024-05-01T09:00:00Z");
  backend = createBackend({ testMode: true, seed: false, store: new Store(() => now) });
  seeded = seedWorkspace(backend.store, { emailTag: "cc" });
  for (const role of ["owner", "supervisor", "agent"] as const) {
    tokens[role] = backend.store.issueSession(backend.store.users.get(seeded.users[role].id)!).accessToken;
  }
});

const transferBody = (mode: "blind" | "warm", target: Record<string, string>) => ({
  transferId: "6f1b7a7e-2a39-4f7e-9d7a-0c8a8d7f1e11",
  routedCallKey: "rk-1",
  mode,
  target,
  agentLegId: "v3:ctrl-1",
  agentRtcCallId: "rtc-1",
});

describe("transfers", () => {
  it("moves a warm transfer on its script and rings the consult leg with the routed call and a signed token", async () => {
    await call("PUT", `/__test/users/${seeded.users.agent.id}/transfer-script`, { body: { outcome: "answered", afterMs: 2000 } });
    const started = await call("POST", "/calls/transfers", { as: "agent", body: transferBody("warm", { kind: "user", userId: seeded.users.owner.id }) });
    expect(started.status).toBe(201);
    expect(started.body.transfer).toMatchObject({ status: "requested", mode: "warm", target: { kind: "user", name: "Olivia Owner" } });
    const token: string = started.body.consultToken;
    expect(token.split(".")).toHaveLength(3);
    expect(Number(token.split(".")[1])).toBe(now);

    const { body } = await call("POST", "/__test/provider-legs/take", { body: { userId: seeded.users.agent.id } });
    expect(body.legs).toEqual([
      expect.objectContaining({
        kind: "consult",
        from: "+14155550101",
        headers: [
          { name: "X-Velmara-Call", value: "rk-1" },
          { name: "X-Velmara-Transfer", value: token },
        ],
      }),
    ]);

    const read = () => call("GET", `/calls/transfers/${started.body.transfer.transferId}?routedCallKey=rk-1`, { as: "agent" });
    now += 500;
    expect((await read()).body.transfer.status).toBe("consulting");
    expect((await call("POST", `/calls/transfers/${started.body.transfer.transferId}/complete`, { as: "agent", body: { routedCallKey: "rk-1" } })).body.error).toBe("invalid_state");
    now += 2000;
    expect((await read()).body.transfer.status).toBe("target_answered");
    const done = await call("POST", `/calls/transfers/${started.body.transfer.transferId}/complete`, { as: "agent", body: { routedCallKey: "rk-1" } });
    expect(done.body.transfer.status).toBe("completed");
    expect((await call("GET", `/calls/transfers/${started.body.transfer.transferId}?routedCallKey=rk-2`, { as: "agent" })).status).toBe(404);
  });

  it.each([
    ["a queue, warm", transferBody("warm", { kind: "queue", queueId: "" }), 409, "warm_transfer_unavailable"],
    ["the user", transferBody("blind", { kind: "user", userId: "" }), 422, "target_is_self"],
    ["someone unknown", transferBody("blind", { kind: "user", userId: "usr_nobody" }), 404, "target_not_found"],
    ["someone away", transferBody("blind", { kind: "user", userId: "" }), 409, "target_unavailable"],
  ])("refuses a transfer to %s", async (name, body, status, error) => {
    const queues = await call("GET", "/v1/callcenter/queues", { as: "owner" });
    if (body.target.kind === "queue") body.target.queueId = queues.body.queues[0].id;
    if (name === "the user") body.target.userId = seeded.users.agent.id;
    if (name === "someone away") body.target.userId = seeded.users.supervisor.id;
    const reply = await call("POST", "/calls/transfers", { as: "agent", body });
    expect([reply.status, reply.body.error]).toEqual([status, error]);
  });

  it("offers people, ring groups and queues, and refuses outside numbers unless they are on", async () => {
    const { body } = await call("GET", "/calls/transfer-targets", { as: "agent" });
    expect(new Set(body.targets.map((target: { kind: string }) => target.kind))).toEqual(new Set(["user", "ring_group", "queue"]));
    expect(body.targets.some((target: { userId?: string }) => target.userId === seeded.users.agent.id)).toBe(false);
    await call("PUT", `/__test/workspaces/${seeded.workspace.id}/features`, { body: { features: { callTransfer: true, callcenter: true } } });
    const reply = await call("POST", "/calls/transfers", { as: "agent", body: transferBody("blind", { kind: "external", e164: "+15551234567" }) });
    expect([reply.status, reply.body.error]).toEqual([403, "external_not_allowed"]);
  });
});

describe("monitors", () => {
  async function connectedEntry() {
    const { body } = await call("POST", "/__test/queue-entries", {
      body: { workspaceId: seeded.workspace.id, queueName: "Support", callerNumber: "+15557654321", state: "connected", agentUserId: seeded.users.agent.id },
    });
    return body as { queueEntryId: string; callSessionId: string };
  }

  it("rings the supervisor with a signed token of three parts and moves from requested to active", async () => {
    const entry = await connectedEntry();
    const started = await call("POST", "/v1/calls/monitors", {
      as: "supervisor",
      body: { commandId: "9d2f1c3a-5b7e-4c1d-8e2f-3a4b5c6d7e8f", ...entry, mode: "listen" },
    });
    expect(started.status).toBe(201);
    const [id, expiry, signature] = started.body.monitorToken.split(".");
    expect([id, Number(expiry), signature.length > 0]).toEqual([started.body.monitor.id, now + 60_000, true]);
    const legs = (await call("POST", "/__test/provider-legs/take", { body: { userId: seeded.users.supervisor.id } })).body.legs;
    expect(legs).toEqual([expect.objectContaining({ kind: "monitor", headers: [{ name: "X-Velmara-Monitor", value: started.body.monitorToken }] })]);
    expect(started.body.monitor.state).toBe("requested");
    now += 1000;
    const path = `/v1/calls/monitors/${started.body.monitor.id}`;
    expect((await call("GET", path, { as: "supervisor" })).body.monitor.state).toBe("active");
    expect((await call("POST", `${path}/stop`, { as: "supervisor" })).body.monitor).toMatchObject({ state: "stopped", stopRequestedAt: new Date(now).toISOString() });
  });

  it("keeps an agent and a call that ended from being listened to", async () => {
    const entry = await connectedEntry();
    const body = { commandId: "9d2f1c3a-5b7e-4c1d-8e2f-3a4b5c6d7e8f", ...entry, mode: "listen" };
    expect((await call("POST", "/v1/calls/monitors", { as: "agent", body })).body.error).toBe("insufficient_scope");
    await call("DELETE", `/__test/queue-entries/${entry.queueEntryId}`);
    expect((await call("POST", "/v1/calls/monitors", { as: "supervisor", body })).body.error).toBe("binding_unavailable");
  });
});

describe("agent status", () => {
  const report = (routedCallKey: string, phase: "ringing" | "connected" | "ended") => ({
    provider: "telnyx",
    providerCallId: routedCallKey,
    routedCallKey,
    direction: "inbound",
    callerNumber: "+16175550163",
    calleeNumber: null,
    startedAt: new Date(now - 5000).toISOString(),
    answeredAt: phase === "ringing" ? null : new Date(now - 2000).toISOString(),
    endedAt: phase === "ended" ? new Date(now).toISOString() : null,
    durationSeconds: phase === "ended" ? 2 : null,
    hangupCause: phase === "ended" ? "normal_clearing" : null,
    endDisposition: phase === "ended" ? "ended" : null,
  });
  const support = async () => {
    const { body } = await call("GET", "/v1/me/queues", { as: "agent" });
    const queue = body.queues.find((q: { name: string }) => q.name === "Support");
    const agent = queue.members.find((m: { userId: string }) => m.userId === seeded.users.agent.id);
    return { onCall: agent.onCall, availableAgents: queue.availableAgents, waiting: queue.waitingCount };
  };

  it("follows the agent's own calls: idle after sign-in, on a queue call once answered, free again after it", async () => {
    const { body } = await call("POST", "/__test/queue-entries", {
      body: { workspaceId: seeded.workspace.id, queueName: "Support", callerNumber: "+16175550163", state: "offered", agentUserId: seeded.users.agent.id, routedCallKey: "rk-q1" },
    });
    expect(body).toBeTruthy();
    const steps: Array<[string, "ringing" | "connected" | "ended" | null, { onCall: boolean; availableAgents: number; waiting: number }]> = [
      ["idle", null, { onCall: false, availableAgents: 1, waiting: 2 }],
      ["ringing", "ringing", { onCall: false, availableAgents: 1, waiting: 2 }],
      ["answered", "connected", { onCall: true, availableAgents: 0, waiting: 1 }],
      ["ended", "ended", { onCall: false, availableAgents: 1, waiting: 1 }],
    ];
    for (const [name, phase, expected] of steps) {
      if (phase) await call("POST", "/call-reports", { as: "agent", body: report("rk-q1", phase) });
      expect([name, await support()]).toEqual([name, expected]);
    }
  });
});

describe("wrap-ups", () => {
  it("completes an obligation once per idempotency key, and refuses the same key with another body", async () => {
    const { body } = await call("POST", "/__test/wrap-up-obligations", { body: { userId: seeded.users.agent.id, queueName: "Support" } });
    const callSessionId = body.obligation.callSessionId;
    const form = (await call("GET", `/v1/call-sessions/${callSessionId}/wrap-up`, { as: "agent" })).body.wrapUp;
    expect(form).toMatchObject({ status: "open", form: { name: "Support wrap-up" } });
    expect(form.dispositions.map((choice: { label: string }) => choice.label)).toEqual(["Resolved", "Callback needed"]);

    const path = `/v1/call-sessions/${callSessionId}/wrap-up`;
    const headers = { "idempotency-key": "key-1" };
    const incomplete = await call("POST", path, { as: "agent", headers, body: { values: {}, dispositionTagId: null } });
    expect([incomplete.status, incomplete.body.error, incomplete.body.fields]).toEqual([422, "invalid_wrapup", ["summary"]]);
    const submit = { values: { summary: "Reset the router" }, dispositionTagId: form.dispositions[0].tagId };
    const first = await call("POST", path, { as: "agent", headers: { "idempotency-key": "key-2" }, body: submit });
    const again = await call("POST", path, { as: "agent", headers: { "idempotency-key": "key-2" }, body: submit });
    expect(first.body).toEqual(again.body);
    expect(first.body.wrapUp).toMatchObject({ status: "completed", disposition: { label: "Resolved" } });
    const conflict = await call("POST", path, { as: "agent", headers: { "idempotency-key": "key-2" }, body: { ...submit, values: { summary: "x" } } });
    expect(conflict.body.error).toBe("idempotency_key_conflict");
    expect((await call("POST", path, { as: "agent", headers: { "idempotency-key": "key-3" }, body: submit })).body.error).toBe("wrapup_obligation_completed");
    expect((await call("POST", path, { as: "agent", body: submit })).body.error).toBe("invalid_request");
  });

  it("lets a supervisor finish an open wrap-up with a reason, which the agent then sees as overridden", async () => {
    const { body } = await call("POST", "/__test/wrap-up-obligations", { body: { userId: seeded.users.agent.id } });
    const open = await call("GET", "/v1/wrap-up-obligations?status=open", { as: "supervisor" });
    expect(open.body.obligations.map((o: { id: string }) => o.id)).toEqual([body.obligation.id]);
    expect((await call("GET", "/v1/wrap-up-obligations?status=open", { as: "agent" })).status).toBe(403);
    const done = await call("POST", `/v1/wrap-up-obligations/${body.obligation.id}/override`, { as: "supervisor", body: { reason: "Agent left for the day" } });
    expect(done.body.obligation).toMatchObject({ status: "overridden", overrideReason: "Agent left for the day", closedByUserId: seeded.users.supervisor.id });
    const mine = await call("GET", "/v1/me/wrap-up-obligations", { as: "agent" });
    expect(mine.body.obligations).toEqual([expect.objectContaining({ id: body.obligation.id, status: "overridden" })]);
    now += 11 * 60_000;
    expect((await call("GET", "/v1/me/wrap-up-obligations", { as: "agent" })).body.obligations).toEqual([]);
  });
});

describe("call-centre administration", () => {
  it("creates, edits and retires a queue, and lists retired queues only on request", async () => {
    const created = await call("POST", "/v1/callcenter/queues", {
      as: "owner",
      body: { name: "Renewals", strategy: "round_robin", maxWaitSeconds: 300, wrapUpSeconds: 30, dispositionSetId: null, wrapUpFormId: null, memberUserIds: [] },
    });
    expect(created.status).toBe(201);
    const path = `/v1/callcenter/queues/${created.body.queue.id}`;
    expect((await call("PATCH", path, { as: "owner", body: { retired: true } })).body.queue.retired).toBe(true);
    const names = async (query: string) => (await call("GET", `/v1/callcenter/queues${query}`, { as: "owner" })).body.queues.map((q: { name: string }) => q.name);
    expect(await names("")).toEqual(["Sales", "Support"]);
    expect(await names("?includeRetired=true")).toEqual(["Sales", "Support", "Old billing", "Renewals"]);
    expect((await call("GET", "/v1/callcenter/queues", { as: "supervisor" })).status).toBe(403);
  });

  it("orders and retires disposition tags", async () => {
    const tags = (await call("GET", "/v1/disposition-tags?includeRetired=true", { as: "agent" })).body.tags as Array<{ id: string; label: string }>;
    const reversed = [...tags].reverse().map((tag) => tag.id);
    expect((await call("PUT", "/v1/disposition-tags/order", { as: "agent", body: { tagIds: reversed } })).status).toBe(403);
    const ordered = await call("PUT", "/v1/disposition-tags/order", { as: "owner", body: { tagIds: reversed } });
    expect(ordered.body.tags.map((tag: { id: string }) => tag.id)).toEqual(reversed);
    expect((await call("PUT", "/v1/disposition-tags/order", { as: "owner", body: { tagIds: reversed.slice(1) } })).status).toBe(400);
    const added = await call("POST", "/v1/disposition-tags", { as: "owner", body: { label: "Sale" } });
    expect([added.status, added.body.error]).toEqual([409, "tag_exists"]);
  });
});
