import { type StoredSession, storedSessionSchema } from "@/contracts/api/session.schemas";
import { type DurableStore, entriesWithin } from "@/shared/storage/durable-store";
import { pageLocalStorage } from "@/shared/storage/kept-settings";

export const SESSION_STORAGE_KEY = "velmara.web-app.auth-session.v1";
// The session in the durable store: what the page starts with. Local storage reaches the disk
// seconds after a write, and the back-end retires a refresh token as soon as it has handed out the
// next one: a program killed in between would keep only a refresh token nobody accepts any more.
// "null" there means signed out; no entry at all, a session of a version that kept it in local
// storage only.
export const DURABLE_SESSION_KEY = "velmara:auth-session:v1";
const RESTORE_WAIT_MS = 3_000;

export type SessionEndReason = "signed_out" | "session_expired";

export interface SessionState {
  session: StoredSession | null;
  // Why the last session ended, shown once on the sign-in screen.
  endReason: SessionEndReason | null;
  // Whose session that was (null before any session ended on this page).
  endedUserId: string | null;
  // A refresh failed for a reason other than a 401: the session is kept, the text shown.
  refreshProblem: string | null;
}

type Listener = () => void;

// The signed-in session: one store, kept on disk (the durable store, with local storage beside it
// for what reads the session before the application starts) and parsed on the way in.
export class SessionStore {
  private state: SessionState;
  private readonly listeners = new Set<Listener>();
  private endListeners = new Set<() => void>();
  // The durable writes, one after the other: the last one written is the current session.
  private durableWrites: Promise<void> = Promise.resolve();

  constructor(
    private readonly storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null,
    private readonly durable: DurableStore | null = null,
  ) {
    this.state = { session: readStored(storage), endReason: null, endedUserId: null, refreshProblem: null };
  }

  /**
   * Takes the session the durable store holds (before anything has used the session): it is newer
   * than local storage's whenever the two differ. A session kept in local storage only (an earlier
   * version's) is written to the durable store.
   */
  async restore(waitMs = RESTORE_WAIT_MS): Promise<void> {
    if (!this.durable) return;
    const entries = await entriesWithin(this.durable, DURABLE_SESSION_KEY, waitMs);
    // Unreadable, or no answer: local storage's session is all there is.
    if (!entries) return;
    const stored = entries.find(([key]) => key === DURABLE_SESSION_KEY)?.[1];
    if (stored === undefined) {
      if (this.state.session) this.writeDurably(this.state.session);
      return;
    }
    const session = parseSession(stored);
    if (JSON.stringify(session) === JSON.stringify(this.state.session)) return;
    this.writeLocal(session);
    this.state = { ...this.state, session };
  }

  /** Settles once every change of the session made so far has reached the disk, or failed to. */
  saved(): Promise<void> {
    return this.durableWrites;
  }

  getState = (): SessionState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // Runs when a session ends (sign-out or expiry): the query cache and pending links are emptied there.
  onSessionEnd(listener: () => void): () => void {
    this.endListeners.add(listener);
    return () => this.endListeners.delete(listener);
  }

  accessToken = (): string | null => this.state.session?.accessToken ?? null;

  signIn(session: StoredSession): void {
    this.write(session);
    this.set({ session, endReason: null, endedUserId: this.state.endedUserId, refreshProblem: null });
  }

  // New tokens for the same user and workspace; anything else is ignored.
  replaceTokens(accessToken: string, refreshToken: string | undefined, user?: StoredSession["user"]): boolean {
    const current = this.state.session;
    if (!current) return false;
    if (user && (user.id !== current.user.id || user.tenantId !== current.user.tenantId)) return false;
    const next: StoredSession = { ...current, accessToken, ...(refreshToken ? { refreshToken } : {}) };
    this.write(next);
    this.set({ ...this.state, session: next, endReason: null, refreshProblem: null });
    return true;
  }

  // The signed-in user's own name or e-mail changed (the account page); nothing else may.
  updateUser(patch: { name?: string; email?: string }): void {
    const current = this.state.session;
    if (!current) return;
    const next: StoredSession = { ...current, user: { ...current.user, ...patch } };
    this.write(next);
    this.set({ ...this.state, session: next });
  }

  // The current session to disk once more: a write the disk refused earlier is not written again
  // by the browser.
  persistAgain(): void {
    this.write(this.state.session);
  }

  setRefreshProblem(text: string | null): void {
    if (this.state.refreshProblem !== text) this.set({ ...this.state, refreshProblem: text });
  }

  end(reason: SessionEndReason): void {
    const ended = this.state.session;
    this.write(null);
    this.set({ session: null, endReason: reason, endedUserId: ended?.user.id ?? this.state.endedUserId, refreshProblem: null });
    if (ended) this.endListeners.forEach((listener) => listener());
  }

  private write(session: StoredSession | null): void {
    this.writeLocal(session);
    this.writeDurably(session);
  }

  private writeLocal(session: StoredSession | null): void {
    try {
      if (session) this.storage?.setItem(SESSION_STORAGE_KEY, JSON.stringify(session));
      else this.storage?.removeItem(SESSION_STORAGE_KEY);
    } catch {
      // Full or refused storage: the durable store has it, or the session lives for this page only.
    }
  }

  // A refused write leaves the disk as it was; the storage check notices it and, once the disk
  // takes writes again, writes the current session once more (persistAgain).
  private writeDurably(session: StoredSession | null): void {
    const durable = this.durable;
    if (!durable) return;
    const text = JSON.stringify(session);
    this.durableWrites = this.durableWrites.then(() => durable.put(DURABLE_SESSION_KEY, text)).catch(() => undefined);
  }

  private set(next: SessionState): void {
    this.state = next;
    this.listeners.forEach((listener) => listener());
  }
}

function readStored(storage: Pick<Storage, "getItem"> | null): StoredSession | null {
  let text: string | null = null;
  try {
    text = storage?.getItem(SESSION_STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
  return text ? parseSession(text) : null;
}

function parseSession(text: string): StoredSession | null {
  try {
    const parsed = storedSessionSchema.safeParse(JSON.parse(text));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

// Whether a sign-in picks up where the page was: only the same user coming back after their session
// expired does; after a sign-out, or for someone else, the page starts at home.
export function resumesPage(state: Pick<SessionState, "endReason" | "endedUserId">, userId: string): boolean {
  return state.endedUserId === null || (state.endReason === "session_expired" && state.endedUserId === userId);
}

// Who is signed in according to storage (before the application's store exists).
export function storedSessionUserId(storage: Pick<Storage, "getItem"> | null): string | null {
  return readStored(storage)?.user.id ?? null;
}

/** The page's local storage (with its settings kept durably once the application has started). */
export function browserStorage(): Storage | null {
  return pageLocalStorage();
}
