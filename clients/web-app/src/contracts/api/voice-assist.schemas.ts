// Shapes of the Voice Assist paths (agent control): a session, its connection, turns, the app
// tools the assistant proposes and the user allows. Shared by the front-end and the development
// back-end. Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

export const toolSchema = z.object({ name: z.string(), description: z.string() });

// POST /v1/agent-control/realtime/session
export const sessionRequestSchema = z.object({ surface: z.enum(["desktop", "web"]), pathname: z.string().max(200) });
export const sessionSchema = z.object({
  sessionId: z.string(),
  expiresAt: z.string(),
  tools: z.array(toolSchema),
});
export type VoiceSession = z.infer<typeof sessionSchema>;

// POST /v1/agent-control/realtime/connect; the reply is plain text: the assistant's opening words.
export const connectRequestSchema = z.object({ sessionId: z.string().min(1) });

// A tool call as the assistant asks for it.
export const toolCallSchema = z.object({ name: z.string().min(1), arguments: z.record(z.string(), z.unknown()) });
export type ToolCall = z.infer<typeof toolCallSchema>;

// POST /v1/agent-control/sessions/{id}/turns: one thing the user said (typed, or spoken: the audio
// as base64, which the service transcribes).
export const turnRequestSchema = z.union([
  z.object({ text: z.string().trim().min(1).max(2000) }),
  z.object({ audio: z.object({ mediaType: z.string().min(1).max(80), base64: z.string().min(1).max(4_000_000) }) }),
]);
export const turnReplySchema = z.object({
  turnId: z.string(),
  // What the service heard (the typed text as it is).
  transcript: z.string(),
  reply: z.string(),
  toolCall: toolCallSchema.nullable(),
});
export type TurnReply = z.infer<typeof turnReplySchema>;

// POST /v1/agent-control/tools/propose: the service checks the call and describes it for the user.
export const proposeRequestSchema = z.object({ sessionId: z.string().min(1), toolCall: toolCallSchema });
export const appActionSchema = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("navigate"), path: z.string().regex(/^\/[A-Za-z0-9/_-]*$/) }),
  z.object({ kind: z.literal("none") }),
]);
export type AppAction = z.infer<typeof appActionSchema>;
export const proposalSchema = z.object({
  proposalId: z.string(),
  tool: z.string(),
  title: z.string(),
  summary: z.string(),
  expiresAt: z.string(),
});
export type Proposal = z.infer<typeof proposalSchema>;

// POST /v1/agent-control/tools/invoke: runs an allowed proposal once.
export const invokeRequestSchema = z.object({ sessionId: z.string().min(1), proposalId: z.string().min(1) });
export const invokeReplySchema = z.object({ proposalId: z.string(), status: z.literal("done"), message: z.string(), action: appActionSchema });
export type InvokeReply = z.infer<typeof invokeReplySchema>;

// POST /v1/agent-control/sessions/{id}/end: no body, no reply.
