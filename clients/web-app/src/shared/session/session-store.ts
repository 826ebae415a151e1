import { type StoredSession, storedSessionSchema } from "@/contracts/api/session.schemas";

export const SESSION_STORAGE_KEY = "velmara.web-app.auth-session.v1";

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

// The signed-in session: one store, persisted in local storage and parsed on the way in.
export class SessionStore {
  private state: SessionState;
  private readonly listeners = new Set<Listener>();
  private endListeners = new Set<() => void>();

  constructor(private readonly storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null) {
    this.state = { session: readStored(storage), endReason: null, endedUserId: null, refreshProblem: null };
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

  // The current session to local storage once more: a write the disk refused earlier is not
  // written again by the browser.
  persistAgain(): void {
    if (this.state.session) this.write(this.state.session);
  }

  setRefreshProblem(text: string | null): void {
    if (this.state.refreshProblem !== text) this.set({ ...this.state, refreshProblem: text });
  }

  end(reason: SessionEndReason): void {
    const ended = this.state.session;
    try {
      this.storage?.removeItem(SESSION_STORAGE_KEY);
    } catch {
      // Storage refused: the session still ends for this page.
    }
    this.set({ session: null, endReason: reason, endedUserId: ended?.user.id ?? this.state.endedUserId, refreshProblem: null });
    if (ended) this.endListeners.forEach((listener) => listener());
  }

  private write(session: StoredSession): void {
    try {
      this.storage?.setItem(SESSION_STORAGE_KEY, JSON.stringify(session));
    } catch {
      // Full or refused storage: the session lives for this page only.
    }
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
  if (!text) return null;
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

export function browserStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
