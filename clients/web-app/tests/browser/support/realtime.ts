import { inject } from "vitest";
import type { RecordedRequest } from "../../../../../infra/dev-backend/src/store/store";
import { control } from "./app";

// The development real-time server's own test controls (/__test/realtime/ on its port).
export async function realtimeControl<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const url = inject("realtimeUrl");
  if (!url) throw new Error("the development back-end runs no real-time service");
  const response = await fetch(`${url.replace(/^ws/, "http")}/__test/realtime/${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`realtime control ${method} ${path}: ${response.status} ${await response.text()}`);
  return (await response.json()) as T;
}

/** Polls until the check holds (or fails the test after the timeout). */
export async function eventually<T>(check: () => Promise<T | null | undefined | false>, what: string, timeout = 10_000): Promise<T> {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** Waits until the user's page is connected and subscribed to this many channels. */
export function subscribed(userId: string, channels = 2): Promise<true> {
  return eventually(async () => {
    const { connections } = await realtimeControl<{ connections: Array<{ userId: string; channels: string[] }> }>("GET", "connections");
    return connections.some((c) => c.userId === userId && c.channels.length === channels) || null;
  }, `${channels} subscriptions of ${userId}`);
}

/** The requests the user made to paths starting with the prefix. */
export async function requestsOf(userId: string, path: string): Promise<RecordedRequest[]> {
  const { requests } = await control<{ requests: RecordedRequest[] }>(
    "GET",
    `/__test/requests?userId=${encodeURIComponent(userId)}&path=${encodeURIComponent(path)}`,
  );
  return requests;
}

/**
 * Waits until the user's requests to paths starting with the prefix have stopped coming for a
 * while (the reads a page makes when it opens and when its subscriptions start), and counts them.
 */
export async function settledRequests(userId: string, path: string, quietMs = 800): Promise<number> {
  let count = (await requestsOf(userId, path)).length;
  let since = Date.now();
  const deadline = since + 15_000;
  while (Date.now() - since < quietMs) {
    if (Date.now() > deadline) throw new Error(`requests to ${path} did not settle`);
    await new Promise((resolve) => setTimeout(resolve, 100));
    const next = (await requestsOf(userId, path)).length;
    if (next !== count) {
      count = next;
      since = Date.now();
    }
  }
  return count;
}
