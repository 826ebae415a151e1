// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createBackend } from "../src/app";
import { PURCHASE_COMPLETES_MS } from "../src/routes/numbers-admin";
import type { Publication } from "../src/store/store";
import type { SeededWorkspace } from "../src/store/seed";

const API = "http://127.0.0.1:3000";

// A test workspace on a back-end with a clock the test moves.
async function setup() {
  let now = Date.parse("2030-01-01T12:00:00Z");
  const { Store } = await import("../src/store/store");
  const backend = createBackend({ testMode: true, store: new Store(() => now) });
  const published: Publication[] = [];
  backend.store.bus.subscribe((p) => published.push(p));
  const send = async (method: string, path: string, body?: unknown, token?: string) => {
    const reply = await backend.handle(
      new Request(`${API}${path}`, {
        method,
        headers: { ...(body === undefined ? {} : { "content-type": "application/json" }), ...(token ? { authorization: `Bearer ${token}` } : {}) },
        body: body === undefined ? undefined : JSON.stringify(body),
      }),
    );
    const text = await reply.text();
    let json: unknown = text;
    try {
      json = text === "" ? null : JSON.parse(text);
    } catch {
      // A text reply.
    }
    return { status: reply.status, json: json as Record<string, unknown> & { items?: Array<Record<string, unknown>> } };
  };
  const seeded = (await send("POST", "/__test/workspaces", {})).json as unknown as SeededWorkspace;
  const signIn = async (who: "owner" | "supervisor" | "agent") =>
    (await send("POST", "/auth/login", { email: seeded.users[who].email, password: seeded.users[who].password })).json.accessToken as string;
  return { backend, send, seeded, signIn, published, advance: (ms: number) => (now += ms) };
}

describe("administration paths", () => {
  it("are refused to members who don't administer the workspace", async () => {
    const { send, signIn } = await setup();
    const agent = await signIn("agent");
    for (const path of ["/provisioning/numbers", "/v1/members", "/provisioning/messaging/registrations", "/v1/numbers/call-handling", "/provisioning/readiness"]) {
      expect((await send("GET", path, undefined, agent)).json.error).toBe("not_admin");
    }
  });

  it("buys a searched number, which becomes the workspace's once the purchase completes", async () => {
    const { send, signIn, advance } = await setup();
    const owner = await signIn("owner");
    const found = (await send("GET", "/provisioning/numbers/search?country=US&type=local&areaCode=212&limit=3", undefined, owner)).json.items ?? [];
    expect(found).toHaveLength(3);
    expect(found.every((n) => String(n.e164).startsWith("+1212"))).toBe(true);
    const e164 = found[0]?.e164 as string;
    const purchase = await send("POST", "/provisioning/numbers/purchases", { numbers: [e164] }, owner);
    expect(purchase.json.status).toBe("pending");
    // Bought numbers are never offered again.
    const again = (await send("GET", "/provisioning/numbers/search?country=US&type=local&areaCode=212&limit=3", undefined, owner)).json.items ?? [];
    expect(again.map((n) => n.e164)).not.toContain(e164);
    advance(PURCHASE_COMPLETES_MS);
    const purchases = (await send("GET", "/provisioning/numbers/purchases", undefined, owner)).json.items ?? [];
    expect(purchases[0]?.status).toBe("completed");
    const numbers = (await send("GET", "/provisioning/numbers", undefined, owner)).json.items ?? [];
    expect(numbers.map((n) => n.e164)).toContain(e164);
  });

  it("protects the workspace's main number and keeps a released number out of the workspace", async () => {
    const { send, signIn, seeded } = await setup();
    const owner = await signIn("owner");
    const numbers = (await send("GET", "/provisioning/numbers", undefined, owner)).json.items ?? [];
    const main = numbers.find((n) => n.assignedUserId === seeded.users.owner.id);
    expect(main).toMatchObject({ primary: true, protected: true });
    expect((await send("POST", `/provisioning/numbers/${main?.id}/release`, { reason: "test" }, owner)).json.error).toBe("protected_number");
    const other = numbers.find((n) => n.assignedUserId === seeded.users.agent.id);
    expect((await send("POST", `/provisioning/numbers/${other?.id}/release`, { reason: "test" }, owner)).status).toBe(200);
    expect((await send("PUT", `/provisioning/numbers/${other?.id}/primary`, {}, owner)).json.error).toBe("number_not_owned");
  });

  it("moves a submitted registration through review with a publication at each step, and asks before taking cleared numbers", async () => {
    const { send, signIn, seeded, published } = await setup();
    const owner = await signIn("owner");
    const numbers = (await send("GET", "/provisioning/numbers", undefined, owner)).json.items ?? [];
    const fields = {
      businessName: "Harbor Dental",
      website: "https://harbor.example",
      contactEmail: "ops@harbor.example",
      useCase: "appointments",
      description: "Appointment reminders for our patients.",
      sampleMessages: ["Your visit is tomorrow at 9.", "Reply STOP to opt out."],
      optInDescription: "Patients agree on the intake form.",
    };
    const register = async () => {
      const draft = (await send("POST", "/provisioning/messaging/drafts", fields, owner)).json;
      await send("POST", `/provisioning/messaging/registrations/${draft.id}/assign`, { numberIds: [numbers[0]?.id] }, owner);
      return draft.id as string;
    };
    const first = await register();
    expect((await send("POST", `/provisioning/messaging/registrations/${first}/submit`, {}, owner)).json.status).toBe("submitted");
    await send("POST", `/__test/texting/registrations/${first}/advance`);
    await send("POST", `/provisioning/messaging/registrations/${first}/refresh`, {}, owner);
    expect(published.map((p) => [p.channel, (p.data as { payload: { status: string } }).payload.status])).toEqual([
      [`company:${seeded.workspace.id}`, "in_review"],
      [`company:${seeded.workspace.id}`, "approved"],
    ]);
    expect((await send("GET", "/provisioning/messaging/cleared-numbers", undefined, owner)).json.items).toHaveLength(1);

    const second = await register();
    const refused = await send("POST", `/provisioning/messaging/registrations/${second}/submit`, {}, owner);
    expect(refused).toMatchObject({ status: 409, json: { error: "confirm_existing_expiry_required", numbers: [numbers[0]?.e164] } });
    expect((await send("POST", `/provisioning/messaging/registrations/${second}/submit`, { confirmExistingExpiry: true }, owner)).json.status).toBe("submitted");
  });

  it("names the field a submission is refused for", async () => {
    const { send, signIn } = await setup();
    const owner = await signIn("owner");
    const draft = (await send("POST", "/provisioning/messaging/drafts", { businessName: "Harbor", website: "http://plain.example" }, owner)).json;
    const refused = await send("POST", `/provisioning/messaging/registrations/${draft.id}/submit`, {}, owner);
    expect(refused).toMatchObject({ status: 422, json: { error: "registration_field_rejected", field: "website" } });
  });

  it("invites a member who joins with the invitation, and hands the primary ownership over only from the primary owner", async () => {
    const { send, signIn, seeded } = await setup();
    const owner = await signIn("owner");
    const email = `new-${seeded.workspace.id}@demo.velmara.test`;
    expect((await send("POST", "/v1/members/invites", { email, roles: ["agent"] }, owner)).status).toBe(201);
    const { token } = (await send("GET", `/__test/member-invites?email=${encodeURIComponent(email)}`)).json as { token: string };
    expect((await send("POST", "/auth/invites/accept", { token, password: "newcomer-password" })).status).toBe(200);
    const members = (await send("GET", "/v1/members", undefined, owner)).json.items ?? [];
    const joined = members.find((m) => m.email === email);
    expect(joined).toMatchObject({ roles: ["agent"], line: null, primaryOwner: false });
    expect((await send("POST", `/v1/members/${joined?.userId}/line`, { numberId: null }, owner)).json.line).toMatchObject({ numbers: [] });

    expect((await send("DELETE", `/v1/members/${seeded.users.owner.id}`, undefined, owner)).json.error).toBe("primary_owner");
    const handed = await send("PUT", "/v1/members/primary-owner", { userId: seeded.users.supervisor.id }, owner);
    const next = handed.json.items?.find((m) => m.userId === seeded.users.supervisor.id);
    expect(next).toMatchObject({ primaryOwner: true, roles: ["owner"] });
    expect((await send("PUT", "/v1/members/primary-owner", { userId: seeded.users.owner.id }, owner)).json.error).toBe("not_admin");
  });

  it("runs Voice Assist's tool only through a proposal, once", async () => {
    const { send, signIn } = await setup();
    const agent = await signIn("agent");
    const { sessionId } = (await send("POST", "/v1/agent-control/realtime/session", { surface: "web", pathname: "/phone" }, agent)).json as { sessionId: string };
    const connected = await send("POST", "/v1/agent-control/realtime/connect", { sessionId }, agent);
    expect(typeof connected.json).toBe("string");
    const turn = (await send("POST", `/v1/agent-control/sessions/${sessionId}/turns`, { text: "open my contacts" }, agent)).json;
    expect(turn.toolCall).toEqual({ name: "navigate", arguments: { view: "contacts" } });
    const proposal = (await send("POST", "/v1/agent-control/tools/propose", { sessionId, toolCall: turn.toolCall }, agent)).json;
    const invoke = () => send("POST", "/v1/agent-control/tools/invoke", { sessionId, proposalId: proposal.proposalId }, agent);
    expect((await invoke()).json.action).toEqual({ kind: "navigate", path: "/contacts" });
    expect((await invoke()).json.error).toBe("proposal_used");
    expect((await send("POST", "/v1/agent-control/tools/invoke", { sessionId, proposalId: "made-up" }, agent)).status).toBe(404);
    await send("POST", `/v1/agent-control/sessions/${sessionId}/end`, {}, agent);
    expect((await send("POST", `/v1/agent-control/sessions/${sessionId}/turns`, { text: "again" }, agent)).json.error).toBe("session_ended");
  });
});
