// @vitest-environment node
// The application's real-time client against the development real-time server on loopback.
import { WebSocket } from "undici";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { startRealtimeServer, type RealtimeServer } from "../../../../../infra/dev-backend/src/realtime/server";
import {
  createSubscriptionTokens,
  type SubscriptionTokens,
} from "../../../../../infra/dev-backend/src/realtime/subscription-tokens";
import type { ChannelKind } from "./channels";
import type { Publication } from "@/contracts/api/realtime.schemas";
import { RealtimeAccessDenied, RealtimeClient } from "./realtime-client";

const identity = { userId: "u-alice", tenantId: "t-acme" };
const roles = ["supervisor"];

let server: RealtimeServer;
let tokens: SubscriptionTokens;
let validAccess: Set<string>;
let expiredAccess: Set<string>;
let client: RealtimeClient | null;

interface Recorded {
  publications: Array<[ChannelKind, Publication]>;
  subscribed: ChannelKind[];
  warnings: string[];
  tokenRequests: string[];
  refreshes: string[];
  reconnects: number;
}

beforeEach(async () => {
  tokens = createSubscriptionTokens();
  validAccess = new Set(["at-1"]);
  expiredAccess = new Set();
  server = await startRealtimeServer({
    port: 0,
    subscriptionTokens: tokens,
    testMode: true,
    authenticate: (token) => {
      if (expiredAccess.has(token)) return { ok: false, reason: "expired" };
      return validAccess.has(token) ? { ok: true, identity: { ...identity, roles } } : { ok: false, reason: "invalid" };
    },
  });
  client = null;
});

afterEach(async () => {
  client?.stop();
  await server.close();
});

function start(options: {
  accessToken?: () => string | null;
  refreshAccessToken?: (rejected: string) => Promise<string | null>;
  subscriptionToken?: (channel: string) => Promise<string>;
  onPublication?: (kind: ChannelKind, publication: Publication) => void;
} = {}): Recorded {
  const recorded: Recorded = { publications: [], subscribed: [], warnings: [], tokenRequests: [], refreshes: [], reconnects: 0 };
  client = new RealtimeClient({
    origin: server.url.replace("/connection/websocket", ""),
    identity,
    accessToken: options.accessToken ?? (() => "at-1"),
    refreshAccessToken: async (rejected) => {
      recorded.refreshes.push(rejected);
      return options.refreshAccessToken ? options.refreshAccessToken(rejected) : null;
    },
    subscriptionToken: async (channel) => {
      recorded.tokenRequests.push(channel);
      return options.subscriptionToken ? options.subscriptionToken(channel) : tokens.issue(identity.userId, channel).token;
    },
    onPublication: (kind, publication) => {
      recorded.publications.push([kind, publication]);
      options.onPublication?.(kind, publication);
    },
    onSubscribed: (kind) => recorded.subscribed.push(kind),
    onReconnected: () => (recorded.reconnects += 1),
    warn: (message) => recorded.warnings.push(message),
    websocket: WebSocket,
    reconnectDelayMs: { min: 20, max: 100 },
  });
  client.start();
  return recorded;
}

async function waitUntil(check: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + 3000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

describe("real-time client", () => {
  it("subscribes to the company and user channels with a token each and hands on valid publications", async () => {
    const recorded = start();
    await waitUntil(() => recorded.subscribed.length === 2, "two subscriptions");
    expect(recorded.subscribed.sort()).toEqual(["company", "user"]);
    expect(recorded.tokenRequests.sort()).toEqual(["company:t-acme", "user:u-alice"]);

    server.publish("company:t-acme", { type: "cdr.call_session.updated", payload: { callSessionId: "cs-1" } });
    server.publish("user:u-alice", { kind: "not a publication" });
    server.publish("user:u-alice", { type: "agent.wrapup.opened", payload: { obligationId: "w-1" } });
    await waitUntil(() => recorded.publications.length === 2, "two publications");
    expect(recorded.publications).toEqual([
      ["company", { type: "cdr.call_session.updated", payload: { callSessionId: "cs-1" } }],
      ["user", { type: "agent.wrapup.opened", payload: { obligationId: "w-1" } }],
    ]);
    expect(recorded.warnings).toEqual(["[realtime] ignored a publication that does not fit"]);
  });

  it("says again that each channel is subscribed, and that it reconnected, after the server dropped the connection", async () => {
    const recorded = start();
    await waitUntil(() => recorded.subscribed.length === 2, "the first subscriptions");
    expect(recorded.reconnects).toBe(0);
    server.testControls!.dropConnections();
    await waitUntil(() => recorded.subscribed.length === 4, "the subscriptions after reconnecting");
    expect(recorded.reconnects).toBe(1);
    expect(recorded.subscribed.slice(2).sort()).toEqual(["company", "user"]);
    server.publish("user:u-alice", { type: "cdr.call_session.updated", payload: { callSessionId: "cs-2" } });
    await waitUntil(() => recorded.publications.length === 1, "a publication on the new connection");
  });

  it("keeps its connection when the application's handler throws", async () => {
    let fail = true;
    const recorded = start({
      onPublication: () => {
        if (fail) {
          fail = false;
          throw new Error("boom");
        }
      },
    });
    await waitUntil(() => recorded.subscribed.length === 2, "subscriptions");
    server.publish("company:t-acme", { type: "x.one", payload: {} });
    server.publish("company:t-acme", { type: "x.two", payload: {} });
    await waitUntil(() => recorded.publications.length === 2, "both publications");
    expect(recorded.warnings).toEqual(["[realtime] publication handler failed"]);
    expect(client!.state).toBe("connected");
  });

  it("swaps the user channel for the supervisor channel in the supervisor view and back", async () => {
    const recorded = start();
    await waitUntil(() => recorded.subscribed.length === 2, "subscriptions");
    client!.setSupervisorView(true);
    await waitUntil(() => recorded.subscribed.includes("supervisor"), "the supervisor channel");
    await waitUntil(() => server.testControls!.connections()[0]?.channels.length === 2, "the user channel to go");
    expect(server.testControls!.connections()[0]!.channels.sort()).toEqual(["company:t-acme", "supervisor:t-acme"]);
    client!.setSupervisorView(false);
    await waitUntil(
      () => server.testControls!.connections()[0]!.channels.sort().join() === "company:t-acme,user:u-alice",
      "the user channel to come back",
    );
  });

  it("asks the session for a new access token when the service says it expired, and uses it", async () => {
    expiredAccess.add("at-1");
    validAccess.add("at-2");
    const recorded = start({ refreshAccessToken: async () => "at-2" });
    await waitUntil(() => recorded.subscribed.length === 2, "subscriptions");
    expect(recorded.refreshes).toEqual(["at-1"]);
  });

  it("uses a token the session already renewed without asking for another", async () => {
    expiredAccess.add("at-1");
    validAccess.add("at-2");
    let current = "at-1";
    const recorded = start({ accessToken: () => current });
    current = "at-2";
    await waitUntil(() => recorded.subscribed.length === 2, "subscriptions");
    expect(recorded.refreshes).toEqual([]);
  });

  it("stops asking for a channel whose token is refused", async () => {
    const recorded = start({
      subscriptionToken: async (channel) => {
        if (channel.startsWith("user:")) throw new RealtimeAccessDenied("forbidden");
        return tokens.issue(identity.userId, channel).token;
      },
    });
    await waitUntil(() => recorded.subscribed.length === 1, "the company channel");
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(recorded.tokenRequests.filter((channel) => channel.startsWith("user:"))).toHaveLength(1);
    expect(recorded.subscribed).toEqual(["company"]);
  });

  it("retries a channel whose token request failed for now", async () => {
    let failures = 1;
    const recorded = start({
      subscriptionToken: async (channel) => {
        if (channel.startsWith("user:") && failures-- > 0) throw new Error("Service unavailable");
        return tokens.issue(identity.userId, channel).token;
      },
    });
    await waitUntil(() => recorded.subscribed.length === 2, "both channels");
  });
});
