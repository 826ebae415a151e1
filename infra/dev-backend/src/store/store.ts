import { randomBytes, randomUUID, scryptSync, timingSafeEqual } from "node:crypto";

// The development back-end's data, in memory. One store serves every workspace; tests make a
// fresh workspace each so that tests running side by side never share state.

export type Role = "owner" | "admin" | "supervisor" | "agent" | string;

export interface WorkspaceRecord {
  id: string;
  name: string;
  features: Record<string, unknown>;
  active: boolean;
}

export interface UserRecord {
  id: string;
  workspaceId: string;
  email: string;
  name: string;
  roles: Role[];
  passwordHash: string | null;
}

export interface SeatRecord {
  id: string;
  workspaceId: string;
  userId: string;
  lineId: string;
  sipUsername: string;
  numberIds: string[];
  outboundNumberId: string | null;
}

export interface NumberRecord {
  id: string;
  workspaceId: string;
  e164: string;
  label: string;
  assignedUserId: string | null;
}

export type PhoneLabel = "mobile" | "work" | "home" | "main" | "other";

export interface PhoneNumberRecord {
  id: string;
  e164: string;
  label: PhoneLabel;
}

export interface ContactRecord {
  id: string;
  workspaceId: string;
  name: string;
  email: string | null;
  notes: string | null;
  phoneNumbers: PhoneNumberRecord[];
  organizations: { organizationId: string; role: string | null }[];
  createdAt: string;
  updatedAt: string;
}

export interface OrganizationRecord {
  id: string;
  workspaceId: string;
  name: string;
  domain: string | null;
  phoneNumbers: PhoneNumberRecord[];
  createdAt: string;
  updatedAt: string;
}

// A note someone wrote in a contact's history.
export interface ContactNoteRecord {
  id: string;
  contactId: string;
  authorId: string;
  text: string;
  at: string;
}

export interface CallSessionRecord {
  id: string;
  workspaceId: string;
  userId: string;
  providerCallId: string;
  direction: "inbound" | "outbound";
  fromNumber: string;
  toNumber: string;
  status: "completed" | "missed" | "voicemail" | "in_progress";
  startedAt: string;
  answeredAt: string | null;
  endedAt: string | null;
  durationSeconds: number | null;
  contactId: string | null;
  // As the phone reported them; derived from the status when absent.
  hangupCause?: string | null;
  endDisposition?: string | null;
}

// An invitation, keyed by its token (the link's secret); `id` names it in the members' paths.
export interface InviteRecord {
  workspaceId: string;
  email: string;
  roles: Role[];
  invitedBy: string;
  id?: string;
  invitedAt?: number;
}

export interface RecordedRequest {
  at: number;
  method: string;
  path: string;
  search: string;
  status: number;
  userId: string | null;
  body: unknown;
}

export interface Fault {
  id: string;
  method: string | null;
  path: string;
  userId: string | null;
  status?: number;
  body?: unknown;
  delayMs?: number;
  // How many requests it answers; null for every one until removed.
  remaining: number | null;
}

// Publications for the real-time service: HTTP handlers publish, the real-time server delivers.
export type Publication = { channel: string; data: unknown };
export class PublicationBus {
  private readonly listeners = new Set<(publication: Publication) => void>();
  publish(channel: string, data: unknown): void {
    for (const listener of this.listeners) listener({ channel, data });
  }
  subscribe(listener: (publication: Publication) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const ACCESS_TOKEN_TTL_MS = 15 * 60 * 1000;

export class Store {
  readonly workspaces = new Map<string, WorkspaceRecord>();
  readonly users = new Map<string, UserRecord>();
  readonly seats = new Map<string, SeatRecord>();
  readonly numbers = new Map<string, NumberRecord>();
  readonly contacts = new Map<string, ContactRecord>();
  readonly organizations = new Map<string, OrganizationRecord>();
  readonly contactNotes = new Map<string, ContactNoteRecord>();
  readonly callSessions = new Map<string, CallSessionRecord>();
  readonly accessTokens = new Map<string, { userId: string; expiresAt: number }>();
  readonly refreshTokens = new Map<string, string>();
  readonly passwordResets = new Map<string, { userId: string; expiresAt: number }>();
  readonly invites = new Map<string, InviteRecord>();
  readonly faults: Fault[] = [];
  readonly requests: RecordedRequest[] = [];
  // Areas of the back-end keep data of their own here, keyed by their name.
  readonly extensions = new Map<string, unknown>();
  readonly bus = new PublicationBus();

  constructor(readonly now: () => number = Date.now) {}

  newId(prefix: string): string {
    return `${prefix}_${randomUUID().replace(/-/g, "").slice(0, 16)}`;
  }

  findUserByEmail(email: string): UserRecord | undefined {
    const wanted = email.trim().toLowerCase();
    for (const user of this.users.values()) if (user.email.toLowerCase() === wanted) return user;
    return undefined;
  }

  workspaceUsers(workspaceId: string): UserRecord[] {
    return [...this.users.values()].filter((u) => u.workspaceId === workspaceId);
  }

  issueSession(user: UserRecord): { accessToken: string; refreshToken: string } {
    const accessToken = `at_${randomBytes(24).toString("base64url")}`;
    const refreshToken = `rt_${randomBytes(24).toString("base64url")}`;
    this.accessTokens.set(accessToken, { userId: user.id, expiresAt: this.now() + ACCESS_TOKEN_TTL_MS });
    this.refreshTokens.set(refreshToken, user.id);
    return { accessToken, refreshToken };
  }

  // Refresh tokens are used once: the old pair is replaced.
  rotate(refreshToken: string): { user: UserRecord; accessToken: string; refreshToken: string } | null {
    const userId = this.refreshTokens.get(refreshToken);
    const user = userId ? this.users.get(userId) : undefined;
    if (!user) return null;
    this.refreshTokens.delete(refreshToken);
    return { user, ...this.issueSession(user) };
  }

  userForToken(token: string | null): UserRecord | null {
    if (!token) return null;
    const entry = this.accessTokens.get(token);
    return entry ? (this.users.get(entry.userId) ?? null) : null;
  }

  authenticate(token: string): { user: UserRecord; workspace: WorkspaceRecord } | null {
    const entry = this.accessTokens.get(token);
    if (!entry || entry.expiresAt <= this.now()) return null;
    const user = this.users.get(entry.userId);
    const workspace = user ? this.workspaces.get(user.workspaceId) : undefined;
    if (!user || !workspace || !workspace.active) return null;
    return { user, workspace };
  }

  expireAccessTokens(userId: string): number {
    let count = 0;
    for (const [token, entry] of this.accessTokens) {
      if (entry.userId === userId) {
        this.accessTokens.delete(token);
        count++;
      }
    }
    return count;
  }

  endSessions(userId: string): void {
    this.expireAccessTokens(userId);
    for (const [token, owner] of this.refreshTokens) if (owner === userId) this.refreshTokens.delete(token);
  }

  addFault(fault: Omit<Fault, "id">): Fault {
    const stored = { ...fault, id: this.newId("fault") };
    this.faults.push(stored);
    return stored;
  }

  takeFault(method: string, path: string, userId: string | undefined): Fault | null {
    const index = this.faults.findIndex(
      (f) =>
        (f.method === null || f.method === method.toUpperCase()) &&
        pathMatches(f.path, path) &&
        (f.userId === null || f.userId === userId),
    );
    if (index < 0) return null;
    const fault = this.faults[index] as Fault;
    if (fault.remaining !== null) {
      fault.remaining -= 1;
      if (fault.remaining <= 0) this.faults.splice(index, 1);
    }
    return fault;
  }

  recordRequest(request: Request, url: URL, status: number, at: number, body: unknown): void {
    const user = this.userForToken(bearerOf(request));
    this.requests.push({
      at,
      method: request.method,
      path: url.pathname,
      search: url.search,
      status,
      userId: user?.id ?? null,
      body,
    });
    if (this.requests.length > 5000) this.requests.splice(0, this.requests.length - 5000);
  }
}

function bearerOf(request: Request): string | null {
  const header = request.headers.get("authorization") ?? "";
  return header.toLowerCase().startsWith("bearer ") ? header.slice(7).trim() || null : null;
}

// "*" at the end of a fault's path matches any rest.
function pathMatches(pattern: string, path: string): boolean {
  return pattern.endsWith("*") ? path.startsWith(pattern.slice(0, -1)) : pattern === path;
}

// Passwords are kept only as salted scrypt hashes, even here.
export function hashPassword(password: string): string {
  const salt = randomBytes(16);
  const hash = scryptSync(password, salt, 32, { N: 1024, r: 8, p: 1 });
  return `scrypt$${salt.toString("base64url")}$${hash.toString("base64url")}`;
}

export function verifyPassword(password: string, stored: string | null): boolean {
  if (!stored) return false;
  const [kind, salt, hash] = stored.split("$");
  if (kind !== "scrypt" || !salt || !hash) return false;
  const expected = Buffer.from(hash, "base64url");
  const actual = scryptSync(password, Buffer.from(salt, "base64url"), expected.length, { N: 1024, r: 8, p: 1 });
  return timingSafeEqual(expected, actual);
}
