// The real-time service as one of the development back-end's services: it checks connection
// tokens against the store's access tokens, shares the subscription tokens with
// POST /realtime/subscription-token, and delivers what HTTP handlers publish on the store's bus.
import type { ServiceDefinition } from "../service-definition";
import type { Store, UserRecord, WorkspaceRecord } from "../store/store";
import type { RealtimeIdentity } from "./channels";
import { startRealtimeServer, type ConnectionCheck } from "./server";
import { createSubscriptionTokens, type IssuedRecord, type SubscriptionTokens } from "./subscription-tokens";

const ISSUED_KEY = "realtime.subscriptionTokens.issued";
// One token table per store; the tokens themselves live in the store's data (kept across restarts).
const tokensOfStore = new WeakMap<Store, SubscriptionTokens>();

export function subscriptionTokensOf(store: Store): SubscriptionTokens {
  let tokens = tokensOfStore.get(store);
  if (!tokens) {
    let issued = store.extensions.get(ISSUED_KEY) as Map<string, IssuedRecord> | undefined;
    if (!issued) {
      issued = new Map();
      store.extensions.set(ISSUED_KEY, issued);
    }
    tokens = createSubscriptionTokens({ now: store.now, issued });
    tokensOfStore.set(store, tokens);
  }
  return tokens;
}

export function realtimeIdentity(user: UserRecord, workspace: WorkspaceRecord): RealtimeIdentity {
  return { userId: user.id, tenantId: workspace.id, roles: [...user.roles] };
}

/** An access token as the real-time service sees it: unknown, expired, or whose it is. */
export function accessTokenCheck(store: Store): (token: string) => ConnectionCheck {
  return (token) => {
    const entry = store.accessTokens.get(token);
    if (!entry) return { ok: false, reason: "invalid" };
    if (entry.expiresAt <= store.now()) return { ok: false, reason: "expired" };
    const found = store.authenticate(token);
    if (!found) return { ok: false, reason: "invalid" };
    return { ok: true, identity: realtimeIdentity(found.user, found.workspace), expiresAt: entry.expiresAt };
  };
}

export const realtimeService: ServiceDefinition = {
  name: "realtime",
  defaultPort: 8000,
  async start({ store, host, port, testMode }) {
    const server = await startRealtimeServer({
      host,
      port,
      testMode,
      authenticate: accessTokenCheck(store),
      subscriptionTokens: subscriptionTokensOf(store),
      now: store.now,
      log: testMode ? undefined : (line) => console.error(line),
    });
    const unsubscribe = store.bus.subscribe(({ channel, data }) => server.publish(channel, data));
    return {
      name: "realtime",
      url: `ws://${host}:${server.port}`,
      close: async () => {
        unsubscribe();
        await server.close();
      },
    };
  },
};
