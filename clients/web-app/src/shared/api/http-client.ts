import { z } from "zod/mini";
import { PRODUCT_NAME } from "../brand/config";
import { cleanOutsideValue, withoutDirectionControls } from "../text/outside-text";
import { ApiError } from "./api-error";
import { isAbort } from "./reachability";

// The one HTTP client of the front-end: base address, JSON, bearer token, ApiError, and one shared
// refresh for concurrent 401s. Everything it reads in is parsed with the caller's schema, after the
// direction controls are taken out of its texts.

export const RECENT_AUTHENTICATION_REQUIRED = "recent_authentication_required";

// Gives a new access token after a 401, or null when there is none. Concurrent 401s share one call.
export type Refresher = (rejectedToken: string) => Promise<string | null>;

export interface TokenSource {
  accessToken(): string | null;
}

export interface RequestOptions {
  method?: string;
  // JSON unless it is a Blob or bytes, which go as they are (give their content-type).
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  keepalive?: boolean;
  // Sent without the session's token and never refreshed (sign-in, refresh itself).
  anonymous?: boolean;
  // "no-store" for replies that must never come from a cache (audio that changes).
  cache?: RequestCache;
  // How a 2xx body is read: JSON (the default) or the plain text as it came.
  reply?: "json" | "text";
}

export interface HttpClient {
  // Resolves with the parsed reply (null for an empty or unparsable 2xx body).
  request(path: string, options?: RequestOptions): Promise<unknown>;
  // The same, validated: a reply the schema refuses is an error, never handed on.
  requestParsed<S extends z.core.$ZodType>(path: string, schema: S, options?: RequestOptions): Promise<z.infer<S>>;
  // A binary reply (audio), with the same token, refresh and errors.
  requestBlob(path: string, options?: RequestOptions): Promise<Blob>;
  setRefresher(refresher: Refresher | null): void;
  // A new access token after another service refused `rejectedToken` (the real-time service);
  // joins a refresh already running for that token.
  refreshAccess(rejectedToken: string): Promise<string | null>;
  readonly baseUrl: string;
}

export interface HttpClientSettings {
  baseUrl: string;
  tokens: TokenSource;
  fetch?: typeof fetch;
}

export const NO_ANSWER_TEXT = `Can't reach ${PRODUCT_NAME}. Check your connection and try again.`;
export const INVALID_REPLY_TEXT = `${PRODUCT_NAME} answered with something this app can't read. Try again in a moment.`;

// A request that got no answer at all (refused, cut, offline). Screens show its message as it is,
// so it says what happened in a person's words; the browser's own error stays in `reason`.
export class NoAnswerError extends Error {
  readonly reason: unknown;
  constructor(reason: unknown) {
    super(NO_ANSWER_TEXT);
    this.name = "NoAnswerError";
    this.reason = reason;
  }
}

// A reply the caller's schema refused; what was wrong stays in `detail`, for the logs.
export class InvalidReplyError extends Error {
  readonly detail: string;
  constructor(path: string, issues: string) {
    super(INVALID_REPLY_TEXT);
    this.name = "InvalidReplyError";
    this.detail = `invalid reply from ${path}: ${issues}`;
  }
}

export function resolveUrl(baseUrl: string, path: string): string {
  if (/^https?:\/\//i.test(path)) return path;
  return `${baseUrl.replace(/\/+$/, "")}/${path.replace(/^\/+/, "")}`;
}

async function readJson(response: Response): Promise<unknown> {
  const text = await response.text();
  if (text === "") return null;
  try {
    return cleanOutsideValue(JSON.parse(text));
  } catch {
    return null;
  }
}

export function createHttpClient(settings: HttpClientSettings): HttpClient {
  const doFetch = settings.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
  let refresher: Refresher | null = null;
  // The refresh in flight and the token it was started for: 401s for that token join it.
  let pending: { token: string; result: Promise<string | null> } | null = null;

  function refreshOnce(rejectedToken: string): Promise<string | null> {
    if (!refresher) return Promise.resolve(null);
    if (pending && pending.token === rejectedToken) return pending.result;
    const run = refresher;
    const result = run(rejectedToken)
      .catch(() => null)
      .finally(() => {
        if (pending?.result === result) pending = null;
      });
    pending = { token: rejectedToken, result };
    return result;
  }

  async function send(path: string, options: RequestOptions, token: string | null): Promise<Response> {
    const headers: Record<string, string> = { ...options.headers };
    const hasBody = options.body !== undefined;
    const hasContentType = Object.keys(headers).some((name) => name.toLowerCase() === "content-type");
    const raw = options.body instanceof Blob || options.body instanceof ArrayBuffer || options.body instanceof Uint8Array;
    if (hasBody && !hasContentType && !raw) headers["content-type"] = "application/json";
    if (token) headers["authorization"] = `Bearer ${token}`;
    const init: RequestInit = { method: options.method ?? (hasBody ? "POST" : "GET"), headers };
    if (hasBody) {
      init.body = raw ? (options.body as BodyInit) : typeof options.body === "string" ? options.body : JSON.stringify(options.body);
    }
    if (options.cache) init.cache = options.cache;
    if (options.signal) init.signal = options.signal;
    if (options.keepalive) init.keepalive = true;
    try {
      return await doFetch(resolveUrl(settings.baseUrl, path), init);
    } catch (error) {
      if (isAbort(error)) throw error;
      throw new NoAnswerError(error);
    }
  }

  async function request(path: string, options: RequestOptions = {}): Promise<unknown> {
    const response = await respond(path, options);
    return options.reply === "text" ? withoutDirectionControls(await response.text()) : readJson(response);
  }

  // The 2xx response, after one refresh on a 401; any other status is an ApiError.
  async function respond(path: string, options: RequestOptions): Promise<Response> {
    const token = options.anonymous ? null : settings.tokens.accessToken();
    // Without a session only an anonymous request goes out. A read can start just as the session
    // ends (a screen's effect that runs after the sign-out click); the back-end would only refuse it.
    if (token === null && !options.anonymous) throw new ApiError(401, { error: "not_authenticated" }, "Unauthorized");
    let response = await send(path, options, token);
    if (response.status === 401 && token) {
      const body = await readJson(response);
      const error = new ApiError(401, body, response.statusText);
      if (error.code === RECENT_AUTHENTICATION_REQUIRED || !refresher) throw error;
      const fresh = await refreshOnce(token);
      if (!fresh || fresh === token) throw error;
      response = await send(path, options, fresh);
    }
    if (!response.ok) throw new ApiError(response.status, await readJson(response), response.statusText);
    return response;
  }

  return {
    baseUrl: settings.baseUrl,
    request,
    async requestParsed(path, schema, options) {
      const reply = await request(path, options);
      const parsed = z.safeParse(schema, reply);
      if (!parsed.success) {
        throw new InvalidReplyError(path, parsed.error.issues.map((i) => `${i.path.join(".")}: ${i.message}`).join("; "));
      }
      return parsed.data;
    },
    async requestBlob(path, options = {}) {
      return (await respond(path, options)).blob();
    },
    refreshAccess: refreshOnce,
    setRefresher(next) {
      refresher = next;
      pending = null;
    },
  };
}
