import { http } from "msw";
import { setupServer } from "msw/node";
import { type Backend, createBackend } from "./app";

// The same handlers in-process for Vitest: every request to the API origin goes to the back-end.
export function devBackendHandlers(backend: Backend, apiOrigin: string) {
  return [http.all(`${apiOrigin.replace(/\/+$/, "")}/*`, ({ request }) => backend.handle(request))];
}

// A test-mode back-end behind msw. Call start() in beforeAll (or at the top of a test file) and
// stop() after; each call makes a fresh store seeded with the demo workspace.
export function setupDevBackend(apiOrigin: string) {
  const backend = createBackend({ testMode: true });
  const server = setupServer(...devBackendHandlers(backend, apiOrigin));
  return {
    backend,
    server,
    // An HTTP request nothing answers is an error; the real-time socket has no in-process server
    // (the application reconnects by itself), so it is let go quietly.
    start: () =>
      server.listen({
        onUnhandledRequest(request, print) {
          if (/^wss?:/.test(request.url)) return;
          print.error();
        },
      }),
    stop: () => server.close(),
  };
}
