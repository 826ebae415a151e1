// The part of the real-time service's client protocol (JSON format) that the development server
// speaks. Commands and replies are JSON objects, several to a WebSocket text frame separated by
// "\n". A command carries an `id` and one request member; its reply carries the same `id` and a
// result member of the same name, or `error`. A reply without `id` is a push, or, when empty, a
// ping, which the client answers with an empty command.

export const ErrorCode = {
  internal: 100,
  unauthorized: 101,
  unknownChannel: 102,
  permissionDenied: 103,
  methodNotFound: 104,
  alreadySubscribed: 105,
  badRequest: 107,
  notAvailable: 108,
  tokenExpired: 109,
} as const;

export interface ProtocolError {
  code: number;
  message: string;
  temporary?: boolean;
}

export const errors = {
  internal: { code: ErrorCode.internal, message: "internal server error", temporary: true },
  unauthorized: { code: ErrorCode.unauthorized, message: "unauthorized" },
  unknownChannel: { code: ErrorCode.unknownChannel, message: "unknown channel" },
  permissionDenied: { code: ErrorCode.permissionDenied, message: "permission denied" },
  methodNotFound: { code: ErrorCode.methodNotFound, message: "method not found" },
  alreadySubscribed: { code: ErrorCode.alreadySubscribed, message: "already subscribed" },
  badRequest: { code: ErrorCode.badRequest, message: "bad request" },
  notAvailable: { code: ErrorCode.notAvailable, message: "not available" },
  tokenExpired: { code: ErrorCode.tokenExpired, message: "token expired" },
} satisfies Record<string, ProtocolError>;

// Close codes 3000-3499 ask the client to reconnect, 3500-3999 ask it not to.
export const Disconnect = {
  shutdown: { code: 3001, reason: "shutdown" },
  serverError: { code: 3004, reason: "internal server error" },
  expired: { code: 3005, reason: "connection expired" },
  forceReconnect: { code: 3011, reason: "force reconnect" },
  noPong: { code: 3012, reason: "no pong" },
  invalidToken: { code: 3500, reason: "invalid token" },
  badRequest: { code: 3501, reason: "bad request" },
  stale: { code: 3502, reason: "stale" },
  forceNoReconnect: { code: 3503, reason: "force disconnect" },
} as const;

export type DisconnectAdvice = { code: number; reason: string };

/** The request members this server answers; the others get "method not found" or are refused. */
export const COMMAND_METHODS = [
  "connect",
  "subscribe",
  "unsubscribe",
  "refresh",
  "sub_refresh",
  "publish",
  "presence",
  "presence_stats",
  "history",
  "rpc",
  "send",
] as const;
export type CommandMethod = (typeof COMMAND_METHODS)[number];

export type Command = { id: number; method: CommandMethod; body: Record<string, unknown> } | { ping: true };

/**
 * Reads one command line. Returns null for anything that is not a command of this protocol
 * (the connection is then closed as a bad request).
 */
export function parseCommand(line: string): Command | null {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  const id = record.id;
  const methods = COMMAND_METHODS.filter((name) => name in record);
  if (methods.length === 0) {
    // An empty command is the client's pong.
    return Object.keys(record).length === 0 ? { ping: true } : null;
  }
  if (methods.length > 1) return null;
  const method = methods[0]!;
  const body = record[method];
  if (typeof body !== "object" || body === null || Array.isArray(body)) return null;
  // `send` is the one fire-and-forget command; every other one needs an id to be answered.
  if (method !== "send" && (typeof id !== "number" || !Number.isInteger(id) || id <= 0)) return null;
  return { id: typeof id === "number" ? id : 0, method, body: body as Record<string, unknown> };
}

export function reply(id: number, method: CommandMethod, result: Record<string, unknown>): string {
  return JSON.stringify({ id, [method]: result });
}

export function errorReply(id: number, error: ProtocolError): string {
  return JSON.stringify({ id, error });
}

// Channels keep no history here, so publications carry no stream position: a client that missed
// some re-reads its data when it subscribes again.
export function publicationPush(channel: string, data: unknown): string {
  return JSON.stringify({ push: { channel, pub: { data } } });
}

export function unsubscribePush(channel: string, code: number, reason: string): string {
  return JSON.stringify({ push: { channel, unsubscribe: { code, reason } } });
}

export const PING = "{}";
