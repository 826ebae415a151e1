import { z } from "zod";
import { ReplyError, Router, apiError, json, type RequestContext } from "./router";
import { registerRoutes } from "./routes/index";
import { registerCallHandlingTestControls } from "./routes/call-handling";
import { registerCallTestControls } from "./routes/calls-test-controls";
import { registerMessagingTestControls } from "./routes/messaging";
import { registerAccountTestControls } from "./routes/account";
import { registerConnectedAppTestControls } from "./routes/connected-apps";
import { registerCallcenterTestControls } from "./routes/callcenter-test-controls";
import { registerTestControls } from "./routes/test-controls";
import { Store } from "./store/store";
import { seedDemoWorkspace } from "./store/seed";

export interface BackendOptions {
  // Test controls (/__test/...) exist only in test mode.
  testMode?: boolean;
  store?: Store;
  seed?: boolean;
}

export interface Backend {
  store: Store;
  testMode: boolean;
  // One request in, one reply out: the Node server and msw both call this.
  handle(request: Request): Promise<Response>;
}

export function createBackend(options: BackendOptions = {}): Backend {
  const store = options.store ?? new Store();
  if (options.seed ?? true) seedDemoWorkspace(store);
  const testMode = options.testMode ?? false;
  const router = new Router();
  registerRoutes(router);
  if (testMode) {
    registerTestControls(router);
    registerCallTestControls(router);
    registerMessagingTestControls(router);
    registerAccountTestControls(router);
    registerConnectedAppTestControls(router);
    registerCallHandlingTestControls(router);
    registerCallcenterTestControls(router);
  }

  async function handle(request: Request): Promise<Response> {
    const origin = request.headers.get("origin");
    if (request.method === "OPTIONS") return withCors(new Response(null, { status: 204 }), origin, true);
    const url = new URL(request.url);
    const started = Date.now();
    const recordedBody = await bodyForLog(request, url);
    let response: Response;
    try {
      response = await dispatch(request, url);
    } catch (error) {
      response = error instanceof ReplyError ? error.response : internalError(error);
    }
    if (!url.pathname.startsWith("/__test/")) store.recordRequest(request, url, response.status, started, recordedBody);
    return withCors(response, origin, false);
  }

  async function dispatch(request: Request, url: URL): Promise<Response> {
    const userForFaults = store.userForToken(bearer(request));
    const fault = store.takeFault(request.method, url.pathname, userForFaults?.id);
    if (fault) {
      if (fault.delayMs) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
      if (fault.status !== undefined) return json(fault.body ?? null, fault.status);
    }
    const matched = router.match(request.method, url.pathname);
    if (matched === null) return apiError(404, "not_found", `No route for ${request.method} ${url.pathname}`);
    if (matched === "method") return apiError(405, "method_not_allowed");
    const ctx: RequestContext = {
      request,
      url,
      params: matched.params,
      store,
      auth: () => {
        const token = bearer(request);
        const found = token ? store.authenticate(token) : null;
        if (!found || !token) throw new ReplyError(apiError(401, "not_authenticated"));
        return { ...found, token };
      },
      body: async <S extends z.core.$ZodType>(schema: S): Promise<z.infer<S>> => {
        let raw: unknown;
        try {
          const text = await request.text();
          raw = text === "" ? undefined : JSON.parse(text);
        } catch {
          throw new ReplyError(apiError(400, "invalid_body", "The body is not JSON."));
        }
        const parsed = z.safeParse(schema, raw);
        if (!parsed.success) throw new ReplyError(apiError(400, "invalid_body", z.prettifyError(parsed.error)));
        return parsed.data as z.infer<S>;
      },
    };
    return matched.handler(ctx);
  }

  return { store, testMode, handle };
}

function bearer(request: Request): string | null {
  const header = request.headers.get("authorization") ?? "";
  return header.toLowerCase().startsWith("bearer ") ? header.slice(7).trim() || null : null;
}

// Request bodies are kept for the tests' assertions, except sign-in bodies (they hold passwords).
async function bodyForLog(request: Request, url: URL): Promise<unknown> {
  if (request.method === "GET" || url.pathname.startsWith("/auth/") || url.pathname.startsWith("/__test/")) return null;
  try {
    const text = await request.clone().text();
    return text === "" ? null : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

function internalError(error: unknown): Response {
  console.error("[dev-backend] handler failed", error);
  return apiError(500, "internal_error", "The development back-end failed on this request.");
}

// The page runs on another origin (the desktop program's scheme, the development server, the
// browser tests' page server): every origin may call this loopback back-end.
function withCors(response: Response, origin: string | null, preflight: boolean): Response {
  const headers = new Headers(response.headers);
  headers.set("access-control-allow-origin", origin ?? "*");
  headers.set("vary", "origin");
  if (preflight) {
    headers.set("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    headers.set("access-control-allow-headers", "authorization, content-type, idempotency-key, cache-control, pragma");
    headers.set("access-control-max-age", "600");
  }
  return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}
