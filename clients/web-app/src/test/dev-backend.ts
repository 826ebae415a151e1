import { afterAll, afterEach, beforeAll } from "vitest";
import { setupDevBackend } from "../../../../infra/dev-backend/src/msw";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { API_BASE_URL, REALTIME_ORIGIN } from "@/shared/api/build-settings";

// The development back-end in-process behind msw, for one test file. `workspace()` makes a fresh
// seeded workspace through the test controls, as the browser tests do.
export function useDevBackend() {
  const dev = setupDevBackend(API_BASE_URL, REALTIME_ORIGIN);
  beforeAll(() => dev.start());
  afterEach(() => dev.server.resetHandlers());
  afterAll(() => dev.stop());

  async function control(method: string, path: string, body?: unknown): Promise<unknown> {
    const response = await fetch(`${API_BASE_URL}${path}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`test control ${method} ${path}: ${response.status}`);
    return response.status === 204 ? null : response.json();
  }

  return {
    backend: dev.backend,
    realtime: dev.realtime,
    server: dev.server,
    control,
    workspace: (features?: Record<string, unknown>) =>
      control("POST", "/__test/workspaces", features ? { features } : {}) as Promise<SeededWorkspace>,
    requests: (userId: string, path = "") =>
      dev.backend.store.requests.filter((r) => r.userId === userId && r.path.startsWith(path)),
  };
}
