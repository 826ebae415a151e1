import { randomBytes } from "node:crypto";
import { z } from "zod";
import {
  type Scope,
  connectedAppListSchema,
  oauthDecisionReplySchema,
  oauthDecisionSchema,
  oauthRequestSchema,
  scopeSchema,
} from "../../../../clients/web-app/src/contracts/api/connected-apps.schemas";
import { type Router, apiError, json, noContent } from "../router";
import type { Store } from "../store/store";

// Agent clients that a user connects (OAuth with consent): the consent requests the page shows on
// /connect, and the grants the user keeps or revokes under Settings › Connected apps.

const REQUEST_TTL_MS = 10 * 60 * 1000;

interface RequestRecord {
  id: string;
  clientName: string;
  clientUri: string | null;
  redirectUri: string;
  scopes: Scope[];
  expiresAt: number;
  decided: boolean;
}

interface GrantRecord {
  id: string;
  userId: string;
  clientName: string;
  scopes: Scope[];
  grantedAt: string;
  lastUsedAt: string | null;
}

interface ConnectedAppsData {
  requests: Map<string, RequestRecord>;
  grants: Map<string, GrantRecord>;
}

function data(store: Store): ConnectedAppsData {
  let found = store.extensions.get("connected-apps") as ConnectedAppsData | undefined;
  if (!found) {
    found = { requests: new Map(), grants: new Map() };
    store.extensions.set("connected-apps", found);
  }
  return found;
}

function withQuery(uri: string, params: Record<string, string>): string {
  const url = new URL(uri);
  for (const [key, value] of Object.entries(params)) url.searchParams.set(key, value);
  return url.toString();
}

export function registerConnectedAppRoutes(router: Router): void {
  router.get("/oauth/requests/:id", (ctx) => {
    ctx.auth();
    const request = data(ctx.store).requests.get(ctx.params.id ?? "");
    if (!request) return apiError(404, "not_found", "This connection request doesn't exist. Start again from the app.");
    if (request.expiresAt <= ctx.store.now()) return apiError(410, "request_expired", "This connection request has expired. Start again from the app.");
    if (request.decided) return apiError(409, "request_decided", "This connection request was already answered.");
    return json(
      oauthRequestSchema.parse({ ...request, expiresAt: new Date(request.expiresAt).toISOString() }),
    );
  });

  router.post("/oauth/requests/:id/decision", async (ctx) => {
    const { user } = ctx.auth();
    const body = await ctx.body(oauthDecisionSchema);
    const store = data(ctx.store);
    const request = store.requests.get(ctx.params.id ?? "");
    if (!request) return apiError(404, "not_found", "This connection request doesn't exist. Start again from the app.");
    if (request.expiresAt <= ctx.store.now()) return apiError(410, "request_expired", "This connection request has expired. Start again from the app.");
    if (request.decided) return apiError(409, "request_decided", "This connection request was already answered.");
    if (!body.approve) {
      request.decided = true;
      return json(oauthDecisionReplySchema.parse({ redirectTo: withQuery(request.redirectUri, { error: "access_denied" }), grantId: null }));
    }
    const scopes = [...new Set(body.scopes)];
    if (scopes.length === 0 || scopes.some((s) => !request.scopes.includes(s))) {
      return apiError(400, "invalid_scope", "Choose at least one of the permissions the app asked for.");
    }
    request.decided = true;
    const grant: GrantRecord = {
      id: ctx.store.newId("grant"),
      userId: user.id,
      clientName: request.clientName,
      scopes,
      grantedAt: new Date(ctx.store.now()).toISOString(),
      lastUsedAt: null,
    };
    store.grants.set(grant.id, grant);
    const code = randomBytes(18).toString("base64url");
    return json(oauthDecisionReplySchema.parse({ redirectTo: withQuery(request.redirectUri, { code }), grantId: grant.id }));
  });

  router.get("/v1/me/connected-apps", (ctx) => {
    const { user } = ctx.auth();
    const apps = [...data(ctx.store).grants.values()]
      .filter((g) => g.userId === user.id)
      .sort((a, b) => b.grantedAt.localeCompare(a.grantedAt))
      .map(({ userId: _userId, ...app }) => app);
    return json(connectedAppListSchema.parse({ apps }));
  });

  router.delete("/v1/me/connected-apps/:id", (ctx) => {
    const { user } = ctx.auth();
    const store = data(ctx.store);
    const grant = store.grants.get(ctx.params.id ?? "");
    if (!grant || grant.userId !== user.id) return apiError(404, "not_found", "This app isn't connected.");
    store.grants.delete(grant.id);
    return noContent();
  });
}

const newRequestSchema = z.object({
  clientName: z.string().min(1).max(120),
  clientUri: z.string().nullable().default(null),
  redirectUri: z.string().url(),
  scopes: z.array(scopeSchema).min(1),
  expiresInMs: z.number().int().min(0).default(REQUEST_TTL_MS),
});

// Test mode: a client starts connecting (as the authorisation endpoint would record it).
export function registerConnectedAppTestControls(router: Router): void {
  router.post("/__test/oauth-requests", async (ctx) => {
    const body = await ctx.body(newRequestSchema);
    const id = ctx.store.newId("oar");
    data(ctx.store).requests.set(id, {
      id,
      clientName: body.clientName,
      clientUri: body.clientUri,
      redirectUri: body.redirectUri,
      scopes: body.scopes,
      expiresAt: ctx.store.now() + body.expiresInMs,
      decided: false,
    });
    return json({ id }, 201);
  });
}
