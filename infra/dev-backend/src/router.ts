import type { z } from "zod";
import type { Store, UserRecord, WorkspaceRecord } from "./store/store";

// What a handler gets: the standard Request, the path's parameters, and helpers bound to the store.
export interface RequestContext {
  request: Request;
  url: URL;
  params: Record<string, string>;
  store: Store;
  // The caller of a bearer-authenticated path; throws a 401 reply when there is none.
  auth(): { user: UserRecord; workspace: WorkspaceRecord; token: string };
  // The JSON body, parsed with the schema; throws a 400 reply ("invalid_body") when it does not fit.
  body<S extends z.core.$ZodType>(schema: S): Promise<z.infer<S>>;
}

export type Handler = (ctx: RequestContext) => Promise<Response> | Response;

interface Route {
  method: string;
  segments: string[];
  handler: Handler;
}

// Thrown by helpers to answer at once with a reply (an error status, usually).
export class ReplyError extends Error {
  constructor(readonly response: Response) {
    super(`reply ${response.status}`);
  }
}

export function json(body: unknown, status = 200, headers: Record<string, string> = {}): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json", ...headers },
  });
}

export function apiError(status: number, error: string, message?: string, extra: Record<string, unknown> = {}): Response {
  return json({ error, ...(message ? { message } : {}), ...extra }, status);
}

export function noContent(): Response {
  return new Response(null, { status: 204 });
}

// Paths with ":name" segments; the first route that matches method and path answers.
export class Router {
  private readonly routes: Route[] = [];

  on(method: string, pattern: string, handler: Handler): this {
    this.routes.push({ method: method.toUpperCase(), segments: split(pattern), handler });
    return this;
  }

  get(pattern: string, handler: Handler) { return this.on("GET", pattern, handler); }
  post(pattern: string, handler: Handler) { return this.on("POST", pattern, handler); }
  put(pattern: string, handler: Handler) { return this.on("PUT", pattern, handler); }
  patch(pattern: string, handler: Handler) { return this.on("PATCH", pattern, handler); }
  delete(pattern: string, handler: Handler) { return this.on("DELETE", pattern, handler); }

  match(method: string, pathname: string): { handler: Handler; params: Record<string, string> } | "method" | null {
    const parts = split(pathname);
    let pathMatched = false;
    for (const route of this.routes) {
      const params = matchSegments(route.segments, parts);
      if (!params) continue;
      if (route.method !== method.toUpperCase()) {
        pathMatched = true;
        continue;
      }
      return { handler: route.handler, params };
    }
    return pathMatched ? "method" : null;
  }
}

function split(path: string): string[] {
  return path.split("/").filter((s) => s !== "");
}

function matchSegments(pattern: string[], parts: string[]): Record<string, string> | null {
  if (pattern.length !== parts.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < pattern.length; i++) {
    const want = pattern[i] as string;
    const got = parts[i] as string;
    if (want.startsWith(":")) {
      try {
        params[want.slice(1)] = decodeURIComponent(got);
      } catch {
        return null;
      }
    } else if (want !== got) {
      return null;
    }
  }
  return params;
}
