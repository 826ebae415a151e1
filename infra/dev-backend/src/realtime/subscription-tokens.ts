// Per-channel subscription tokens. The HTTP side issues them (POST /realtime/subscription-token)
// after checking the caller may read the channel; the real-time server accepts one only for that
// channel, that user and before it expires. Tokens are opaque random strings kept in memory.
import { randomUUID } from "node:crypto";

export interface SubscriptionTokenOptions {
  ttlMs?: number;
  now?: () => number;
  /** Where the issued tokens are kept (the store's, so a restart keeps them); a new map by default. */
  issued?: Map<string, IssuedRecord>;
}

export interface IssuedRecord {
  userId: string;
  channel: string;
  expiresAt: number;
}

export interface IssuedSubscriptionToken {
  token: string;
  expiresAt: number;
}

export type SubscriptionTokenCheck =
  | { ok: true; expiresAt: number }
  | { ok: false; reason: "invalid" | "expired" };

export interface SubscriptionTokens {
  issue(userId: string, channel: string): IssuedSubscriptionToken;
  check(token: string, userId: string, channel: string): SubscriptionTokenCheck;
}

const DEFAULT_TTL_MS = 60 * 60 * 1000;

export function createSubscriptionTokens(options: SubscriptionTokenOptions = {}): SubscriptionTokens {
  const ttlMs = options.ttlMs ?? DEFAULT_TTL_MS;
  const now = options.now ?? Date.now;
  const issued = options.issued ?? new Map<string, IssuedRecord>();

  function forgetExpired(at: number): void {
    for (const [token, entry] of issued) if (entry.expiresAt <= at) issued.delete(token);
  }

  return {
    issue(userId, channel) {
      const at = now();
      forgetExpired(at - ttlMs);
      const token = `sub_${randomUUID()}`;
      const expiresAt = at + ttlMs;
      issued.set(token, { userId, channel, expiresAt });
      return { token, expiresAt };
    },
    check(token, userId, channel) {
      const entry = issued.get(token);
      if (!entry || entry.userId !== userId || entry.channel !== channel) return { ok: false, reason: "invalid" };
      if (entry.expiresAt <= now()) return { ok: false, reason: "expired" };
      return { ok: true, expiresAt: entry.expiresAt };
    },
  };
}
