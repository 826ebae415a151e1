// One Voice Assist conversation: start (session, then connect, whose text is the assistant's
// opening), turns typed or spoken, and the app tools the assistant asks for, each shown to the
// user as a proposal and run only after the user allows it. Replies that arrive after the
// conversation ended or restarted are dropped (a generation counter).
import { isolated } from "@/shared/text/outside-text";
import type { AppAction, InvokeReply, Proposal, ToolCall, TurnReply, VoiceSession } from "@/contracts/api/voice-assist.schemas";

export interface VoiceAssistApi {
  createSession(): Promise<VoiceSession>;
  connect(sessionId: string): Promise<string>;
  turn(sessionId: string, body: { text: string } | { audio: { mediaType: string; base64: string } }): Promise<TurnReply>;
  propose(sessionId: string, toolCall: ToolCall): Promise<Proposal>;
  invoke(sessionId: string, proposalId: string): Promise<InvokeReply>;
  end(sessionId: string): Promise<unknown>;
}

export type Phase = "idle" | "starting" | "ready" | "thinking";

export interface Entry {
  id: number;
  role: "assistant" | "user" | "tool";
  text: string;
}

export interface PendingTool {
  proposal: Proposal;
  running: boolean;
}

export interface VoiceAssistState {
  phase: Phase;
  sessionId: string | null;
  entries: Entry[];
  pending: PendingTool | null;
  error: string | null;
}

export const INITIAL_STATE: VoiceAssistState = { phase: "idle", sessionId: null, entries: [], pending: null, error: null };

function errorText(error: unknown, fallback: string): string {
  return error instanceof Error && error.message ? error.message : fallback;
}

export class VoiceAssistSession {
  private state: VoiceAssistState = INITIAL_STATE;
  private generation = 0;
  private nextEntry = 1;
  private readonly listeners = new Set<(state: VoiceAssistState) => void>();

  constructor(
    private readonly api: VoiceAssistApi,
    private readonly onAction: (action: AppAction) => void,
  ) {}

  getState(): VoiceAssistState {
    return this.state;
  }

  subscribe(listener: (state: VoiceAssistState) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  async start(): Promise<void> {
    if (this.state.phase !== "idle") return;
    const generation = ++this.generation;
    this.update({ ...INITIAL_STATE, phase: "starting" });
    let sessionId: string | null = null;
    try {
      sessionId = (await this.api.createSession()).sessionId;
      if (generation !== this.generation) return this.endQuietly(sessionId);
      this.update({ sessionId });
      const greeting = await this.api.connect(sessionId);
      if (generation !== this.generation) return;
      this.update({ phase: "ready", entries: [this.entry("assistant", greeting.trim() || "I'm listening.")] });
    } catch (error) {
      if (generation !== this.generation) return;
      if (sessionId) this.endQuietly(sessionId);
      this.update({ ...INITIAL_STATE, error: errorText(error, "Voice Assist couldn't start. Try again.") });
    }
  }

  // Something typed.
  send(text: string): Promise<void> {
    const trimmed = text.trim();
    if (trimmed === "") return Promise.resolve();
    return this.runTurn({ text: trimmed }, trimmed);
  }

  // Something said: the recording, which the service transcribes.
  sendAudio(mediaType: string, base64: string): Promise<void> {
    return this.runTurn({ audio: { mediaType, base64 } }, null);
  }

  // The user allows the proposed tool: it runs once, and what it did is applied and told.
  async allow(): Promise<void> {
    const { sessionId, pending } = this.state;
    if (!sessionId || !pending || pending.running) return;
    const generation = this.generation;
    this.update({ pending: { ...pending, running: true }, error: null });
    try {
      const result = await this.api.invoke(sessionId, pending.proposal.proposalId);
      if (generation !== this.generation) return;
      this.update({ pending: null, entries: [...this.state.entries, this.entry("tool", result.message)] });
      this.onAction(result.action);
    } catch (error) {
      if (generation !== this.generation) return;
      this.update({ pending: null, error: errorText(error, "That didn't work. Try again.") });
    }
  }

  deny(): void {
    const { pending } = this.state;
    if (!pending || pending.running) return;
    this.update({ pending: null, entries: [...this.state.entries, this.entry("tool", `Not allowed: ${isolated(pending.proposal.title)}.`)] });
  }

  // Ends the conversation at once; the service is told in the background.
  end(): void {
    const { sessionId } = this.state;
    this.generation++;
    if (sessionId) this.endQuietly(sessionId);
    this.update({ ...INITIAL_STATE });
  }

  clearError(): void {
    this.update({ error: null });
  }

  private async runTurn(body: { text: string } | { audio: { mediaType: string; base64: string } }, typed: string | null): Promise<void> {
    const { sessionId, phase, pending } = this.state;
    if (!sessionId || phase !== "ready" || pending) return;
    const generation = this.generation;
    const said = this.entry("user", typed ?? "…");
    this.update({ phase: "thinking", error: null, entries: [...this.state.entries, said] });
    try {
      const reply = await this.api.turn(sessionId, body);
      if (generation !== this.generation) return;
      const entries = this.state.entries.map((e) => (e.id === said.id ? { ...e, text: reply.transcript } : e));
      this.update({ entries: [...entries, this.entry("assistant", reply.reply)] });
      if (reply.toolCall) {
        const proposal = await this.api.propose(sessionId, reply.toolCall);
        if (generation !== this.generation) return;
        this.update({ pending: { proposal, running: false } });
      }
      this.update({ phase: "ready" });
    } catch (error) {
      if (generation !== this.generation) return;
      const entries = typed === null ? this.state.entries.filter((e) => e.id !== said.id) : this.state.entries;
      this.update({ phase: "ready", entries, error: errorText(error, "Voice Assist didn't answer. Try again.") });
    }
  }

  private endQuietly(sessionId: string): void {
    this.api.end(sessionId).catch(() => {
      // The session expires on its own.
    });
  }

  private entry(role: Entry["role"], text: string): Entry {
    return { id: this.nextEntry++, role, text };
  }

  private update(patch: Partial<VoiceAssistState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener(this.state);
  }
}
