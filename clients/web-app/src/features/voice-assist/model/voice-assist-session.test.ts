import { describe, expect, it, vi } from "vitest";
import { isolated } from "@/shared/text/outside-text";
import type { InvokeReply, Proposal, TurnReply } from "@/contracts/api/voice-assist.schemas";
import { type VoiceAssistApi, VoiceAssistSession } from "./voice-assist-session";

const proposal: Proposal = { proposalId: "p1", tool: "navigate", title: "Open Contacts", summary: "Voice Assist wants to open Contacts.", expiresAt: "2030-01-01T00:00:00Z" };
const withTool: TurnReply = { turnId: "t1", transcript: "open my contacts", reply: "Sure.", toolCall: { name: "navigate", arguments: { view: "contacts" } } };
const invoked: InvokeReply = { proposalId: "p1", status: "done", message: "Opened Contacts.", action: { kind: "navigate", path: "/contacts" } };

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function setup(overrides: Partial<VoiceAssistApi> = {}) {
  const api: VoiceAssistApi = {
    createSession: vi.fn(async () => ({ sessionId: "s1", expiresAt: "2030-01-01T00:00:00Z", tools: [] })),
    connect: vi.fn(async () => "Hello there."),
    turn: vi.fn(async () => withTool),
    propose: vi.fn(async () => proposal),
    invoke: vi.fn(async () => invoked),
    end: vi.fn(async () => null),
    ...overrides,
  };
  const onAction = vi.fn();
  return { api, onAction, session: new VoiceAssistSession(api, onAction) };
}

const texts = (session: VoiceAssistSession) => session.getState().entries.map((e) => `${e.role}: ${e.text}`);

describe("Voice Assist session", () => {
  it("starts, says its opening, and runs a tool only after the user allows it", async () => {
    const { api, onAction, session } = setup();
    await session.start();
    expect(session.getState()).toMatchObject({ phase: "ready", sessionId: "s1" });
    await session.send("open my contacts");
    expect(api.propose).toHaveBeenCalledWith("s1", withTool.toolCall);
    expect(session.getState().pending).toEqual({ proposal, running: false });
    expect(api.invoke).not.toHaveBeenCalled();
    await session.allow();
    expect(api.invoke).toHaveBeenCalledWith("s1", "p1");
    expect(onAction).toHaveBeenCalledWith({ kind: "navigate", path: "/contacts" });
    expect(texts(session)).toEqual(["assistant: Hello there.", "user: open my contacts", "assistant: Sure.", "tool: Opened Contacts."]);
  });

  it("never runs a tool the user did not allow", async () => {
    const { api, onAction, session } = setup();
    await session.start();
    await session.send("open my contacts");
    session.deny();
    expect(api.invoke).not.toHaveBeenCalled();
    expect(onAction).not.toHaveBeenCalled();
    expect(texts(session).at(-1)).toBe(`tool: Not allowed: ${isolated("Open Contacts")}.`);
  });

  it("shows what it heard in a spoken turn", async () => {
    const { api, session } = setup({ turn: vi.fn(async () => ({ ...withTool, toolCall: null, transcript: "what time is it" })) });
    await session.start();
    await session.sendAudio("audio/webm", "AAAA");
    expect(api.turn).toHaveBeenCalledWith("s1", { audio: { mediaType: "audio/webm", base64: "AAAA" } });
    expect(texts(session)).toContain("user: what time is it");
  });

  it.each([
    ["the session", { createSession: vi.fn(async () => Promise.reject(new Error("Only workspace admins can do that."))) }, false],
    ["the connection", { connect: vi.fn(async () => Promise.reject(new Error("Voice Assist is busy."))) }, true],
  ])("returns to idle with the error when %s fails, ending what it started", async (_name, overrides, ended) => {
    const { api, session } = setup(overrides);
    await session.start();
    expect(session.getState().phase).toBe("idle");
    expect(session.getState().error).toMatch(/./);
    expect(vi.mocked(api.end).mock.calls.length > 0).toBe(ended);
  });

  it("drops a reply that arrives after the conversation ended", async () => {
    const late = deferred<TurnReply>();
    const { api, session } = setup({ turn: vi.fn(() => late.promise) });
    await session.start();
    const turn = session.send("open my contacts");
    session.end();
    expect(api.end).toHaveBeenCalledWith("s1");
    late.resolve(withTool);
    await turn;
    expect(session.getState()).toMatchObject({ phase: "idle", entries: [], pending: null });
    expect(api.propose).not.toHaveBeenCalled();
  });

  it("keeps the conversation after a failed turn", async () => {
    const { session } = setup({ turn: vi.fn(async () => Promise.reject(new Error("Voice Assist didn't catch that."))) });
    await session.start();
    await session.send("hello");
    expect(session.getState()).toMatchObject({ phase: "ready", error: "Voice Assist didn't catch that." });
    expect(texts(session)).toEqual(["assistant: Hello there.", "user: hello"]);
  });
});
