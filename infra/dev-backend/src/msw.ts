import { http } from "msw";
import { setupServer } from "msw/node";
import { type Backend, createBackend } from "./app";
import { realtimeHandlers } from "./realtime/msw-socket";

// The same handlers in-process for Vitest: every request to the API origin goes to the back-end.
export function devBackendHandlers(backend: Backend, apiOrigin: string) {
  return [http.all(`${apiOrigin.replace(/\/+$/, "")}/*`, ({ request }) => backend.handle(request))];
}

// A test-mode back-end behind msw, with the real-time service at its origin. Call start() in
// beforeAll (or at the top of a test file) and stop() after; each call makes a fresh store seeded
// with the demo workspace.
export function setupDevBackend(apiOrigin: string, realtimeOrigin: string) {
  const backend = createBackend({ testMode: true });
  const realtime = realtimeHandlers(backend, realtimeOrigin);
  const server = setupServer(...devBackendHandlers(backend, apiOrigin), ...realtime.handlers);
  return {
    backend,
    server,
    realtime: realtime.hub,
    start: () => server.listen({ onUnhandledRequest: "error" }),
    stop: () => server.close(),
  };
}
