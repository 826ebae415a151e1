import type { Page } from "playwright-core";
import { inject } from "vitest";
import { control } from "./app";

// The call centre's test controls: what the back-end does with a user's next transfers and
// monitors, the legs it sends to a user's phone (rung here on the fake provider), callers in the
// queues, and wrap-ups.

export interface TransferScript {
  outcome?: "answered" | "no_answer" | "caller_gone" | "failed" | "pending";
  failure?: string;
  afterMs?: number;
  refuse?: { status: number; error: string; failure?: string };
}

export function scriptTransfers(userId: string, script: TransferScript) {
  return control("PUT", `/__test/users/${encodeURIComponent(userId)}/transfer-script`, script);
}

export function scriptMonitors(userId: string, script: { outcome?: "active" | "failed" | "pending"; errorCode?: string; afterMs?: number }) {
  return control("PUT", `/__test/users/${encodeURIComponent(userId)}/monitor-script`, script);
}

export interface ProviderLeg {
  kind: "consult" | "monitor";
  from: string;
  name: string;
  headers: Array<{ name: string; value: string }>;
}

// Rings every leg the back-end sent to the user's phone since the last time, on the page's fake
// provider, with the headers the back-end gave it; answers the fake SDK call ids.
export async function ringBackendLegs(page: Page, userId: string, kind?: ProviderLeg["kind"]): Promise<string[]> {
  const deadline = Date.now() + 10_000;
  let legs: ProviderLeg[] = [];
  while (legs.length === 0) {
    legs = (await control<{ legs: ProviderLeg[] }>("POST", "/__test/provider-legs/take", { userId })).legs.filter((leg) => !kind || leg.kind === kind);
    if (legs.length === 0 && Date.now() > deadline) throw new Error(`the back-end sent no ${kind ?? ""} leg to ${userId}`);
    if (legs.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const ids: string[] = [];
  for (const leg of legs) {
    ids.push(
      await page.evaluate(
        ([from, name, headers]) =>
          (window as unknown as { __velmaraFakeProvider: { ringInbound(f: string, o: object): string } }).__velmaraFakeProvider.ringInbound(from, { name, headers }),
        [leg.from, leg.name, leg.headers] as const,
      ),
    );
  }
  return ids;
}

export interface QueueEntryOptions {
  queueName?: string;
  callerNumber: string;
  callerName?: string | null;
  state?: "waiting" | "offered" | "connected";
  agentUserId?: string | null;
  routedCallKey?: string;
  waitedSeconds?: number;
  trackingLabel?: string | null;
  attributes?: Array<{ label: string; value: string }>;
}

export function queueEntry(workspaceId: string, options: QueueEntryOptions) {
  return control<{ queueEntryId: string; callSessionId: string; routedCallKey: string }>("POST", "/__test/queue-entries", { workspaceId, ...options });
}

export function openWrapUp(userId: string, options: { queueName?: string; callerNumber?: string } = {}) {
  return control<{ obligation: { id: string; callSessionId: string } }>("POST", "/__test/wrap-up-obligations", { userId, ...options });
}

// A request to the API as the given user (signed in on the side, not in the page).
export async function asUser<T = unknown>(user: { email: string; password: string }, method: string, path: string, body?: unknown): Promise<{ status: number; body: T }> {
  const { accessToken } = await control<{ accessToken: string }>("POST", "/auth/login", { email: user.email, password: user.password });
  const response = await fetch(`${inject("apiUrl")}${path}`, {
    method,
    headers: { authorization: `Bearer ${accessToken}`, ...(body === undefined ? {} : { "content-type": "application/json" }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, body: (await response.json()) as T };
}
