import { z } from "zod";
import {
  connectRequestSchema,
  invokeReplySchema,
  invokeRequestSchema,
  proposalSchema,
  proposeRequestSchema,
  sessionRequestSchema,
  sessionSchema,
  toolCallSchema,
  turnReplySchema,
  turnRequestSchema,
} from "../../../../clients/web-app/src/contracts/api/voice-assist.schemas";
import { extension, iso } from "../admin/access";
import { ReplyError, type RequestContext, type Router, apiError, json, noContent } from "../router";

// Voice Assist's agent control with a scripted assistant: it greets on connect, answers every
// turn with the workspace's scripted reply and asks for one app tool. Tools run only through a
// proposal the user allowed, once.

const SESSION_TTL_MS = 15 * 60 * 1000;
const PROPOSAL_TTL_MS = 2 * 60 * 1000;

export const GREETING = "Hi, I'm Voice Assist. Ask me to open a part of the app, like your contacts.";

const VIEWS: Record<string, { label: string; path: string }> = {
  phone: { label: "Phone", path: "/phone" },
  contacts: { label: "Contacts", path: "/contacts" },
  messages: { label: "Messages", path: "/messages" },
  settings: { label: "Settings", path: "/settings/account" },
};

const TOOLS = [{ name: "navigate", description: "Open a part of the app: phone, contacts, messages or settings." }];

const scriptSchema = z.object({
  heard: z.string().min(1),
  reply: z.string().min(1),
  toolCall: toolCallSchema.nullable(),
});
type Script = z.infer<typeof scriptSchema>;

const DEFAULT_SCRIPT: Script = {
  heard: "Open my contacts",
  reply: "Sure, I can open your contacts.",
  toolCall: { name: "navigate", arguments: { view: "contacts" } },
};

interface Session {
  id: string;
  userId: string;
  workspaceId: string;
  expiresAt: number;
  connected: boolean;
  ended: boolean;
  turns: Array<{ id: string; transcript: string; reply: string }>;
  proposals: Map<string, { view: string; expiresAt: number; used: boolean }>;
}

function data(ctx: { store: { extensions: Map<string, unknown> } }) {
  return extension(ctx, "agent-control", () => ({ sessions: new Map<string, Session>(), scripts: new Map<string, Script>() }));
}

function openSession(ctx: RequestContext, sessionId: string): Session {
  const { user } = ctx.auth();
  const session = data(ctx).sessions.get(sessionId);
  if (!session || session.userId !== user.id) throw new ReplyError(apiError(404, "not_found", "This Voice Assist session doesn't exist."));
  if (session.ended || session.expiresAt <= ctx.store.now()) throw new ReplyError(apiError(409, "session_ended", "This Voice Assist session has ended. Start a new one."));
  return session;
}

function preview(ctx: RequestContext) {
  const caller = ctx.auth();
  if (caller.workspace.features.preview === false) throw new ReplyError(apiError(403, "insufficient_scope"));
  return caller;
}

export function registerAgentControlRoutes(router: Router): void {
  router.post("/v1/agent-control/realtime/session", async (ctx) => {
    const { user, workspace } = preview(ctx);
    await ctx.body(sessionRequestSchema);
    const session: Session = {
      id: ctx.store.newId("vas"),
      userId: user.id,
      workspaceId: workspace.id,
      expiresAt: ctx.store.now() + SESSION_TTL_MS,
      connected: false,
      ended: false,
      turns: [],
      proposals: new Map(),
    };
    data(ctx).sessions.set(session.id, session);
    return json(sessionSchema.parse({ sessionId: session.id, expiresAt: iso(session.expiresAt), tools: TOOLS }), 201);
  });

  router.post("/v1/agent-control/realtime/connect", async (ctx) => {
    preview(ctx);
    const { sessionId } = await ctx.body(connectRequestSchema);
    const session = openSession(ctx, sessionId);
    session.connected = true;
    return new Response(GREETING, { status: 200, headers: { "content-type": "text/plain; charset=utf-8" } });
  });

  router.post("/v1/agent-control/sessions/:id/turns", async (ctx) => {
    preview(ctx);
    const session = openSession(ctx, ctx.params.id ?? "");
    if (!session.connected) return apiError(409, "session_not_connected", "Voice Assist isn't connected yet.");
    const turn = await ctx.body(turnRequestSchema);
    const script = data(ctx).scripts.get(session.workspaceId) ?? DEFAULT_SCRIPT;
    const transcript = "text" in turn ? turn.text : script.heard;
    const reply = { id: ctx.store.newId("turn"), transcript, reply: script.reply };
    session.turns.push(reply);
    return json(turnReplySchema.parse({ turnId: reply.id, transcript, reply: script.reply, toolCall: script.toolCall }));
  });

  router.post("/v1/agent-control/sessions/:id/end", (ctx) => {
    preview(ctx);
    const session = data(ctx).sessions.get(ctx.params.id ?? "");
    if (session && session.userId === ctx.auth().user.id) session.ended = true;
    return noContent();
  });

  router.post("/v1/agent-control/tools/propose", async (ctx) => {
    preview(ctx);
    const { sessionId, toolCall } = await ctx.body(proposeRequestSchema);
    const session = openSession(ctx, sessionId);
    const view = toolCall.arguments.view;
    const target = toolCall.name === "navigate" && typeof view === "string" ? VIEWS[view] : undefined;
    if (!target) return apiError(400, "invalid_request", `Voice Assist can't use the tool ${toolCall.name} that way.`);
    const proposalId = ctx.store.newId("prop");
    const expiresAt = ctx.store.now() + PROPOSAL_TTL_MS;
    session.proposals.set(proposalId, { view: view as string, expiresAt, used: false });
    return json(
      proposalSchema.parse({ proposalId, tool: toolCall.name, title: `Open ${target.label}`, summary: `Voice Assist wants to open ${target.label}.`, expiresAt: iso(expiresAt) }),
    );
  });

  router.post("/v1/agent-control/tools/invoke", async (ctx) => {
    preview(ctx);
    const { sessionId, proposalId } = await ctx.body(invokeRequestSchema);
    const session = openSession(ctx, sessionId);
    const proposal = session.proposals.get(proposalId);
    if (!proposal || proposal.expiresAt <= ctx.store.now()) return apiError(404, "not_found", "This request from Voice Assist has expired. Ask again.");
    if (proposal.used) return apiError(409, "proposal_used", "Voice Assist already did this.");
    proposal.used = true;
    const target = VIEWS[proposal.view] as { label: string; path: string };
    return json(invokeReplySchema.parse({ proposalId, status: "done", message: `Opened ${target.label}.`, action: { kind: "navigate", path: target.path } }));
  });
}

export function registerAgentControlTestControls(router: Router): void {
  // What the scripted assistant hears, answers and asks for in a workspace.
  router.put("/__test/workspaces/:id/voice-assist-script", async (ctx) => {
    const script = await ctx.body(scriptSchema);
    data(ctx).scripts.set(ctx.params.id ?? "", script);
    return json(script);
  });
}
