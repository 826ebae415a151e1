import { randomInt } from "node:crypto";
import {
  type Me,
  meSchema,
  startEmailChangeSchema,
  updateProfileSchema,
  verifyEmailChangeSchema,
} from "../../../../clients/web-app/src/contracts/api/account.schemas";
import { type RequestContext, type Router, apiError, json, noContent } from "../router";
import type { Store, UserRecord, WorkspaceRecord } from "../store/store";

const EMAIL_CHANGE_TTL_MS = 60 * 60 * 1000;
// A password confirmation lets sensitive changes through for this long, for the token it came with.
export const RECENT_AUTH_MS = 5 * 60 * 1000;

interface AccountData {
  jobTitles: Map<string, string | null>;
  emailChanges: Map<string, { email: string; code: string; expiresAt: number }>;
  /** Access token → when its user last confirmed their password. */
  recentAuth: Map<string, number>;
}

export function accountData(store: Store): AccountData {
  let data = store.extensions.get("account") as AccountData | undefined;
  if (!data) {
    data = { jobTitles: new Map(), emailChanges: new Map(), recentAuth: new Map() };
    store.extensions.set("account", data);
  }
  return data;
}

function me(store: Store, user: UserRecord, workspace: WorkspaceRecord): Me {
  const data = accountData(store);
  const change = data.emailChanges.get(user.id);
  const pending = change && change.expiresAt > store.now() ? change : null;
  return meSchema.parse({
    user: { id: user.id, tenantId: user.workspaceId, email: user.email, name: user.name, jobTitle: data.jobTitles.get(user.id) ?? null, roles: [...user.roles] },
    workspace: { id: workspace.id, name: workspace.name },
    emailChange: pending ? { email: pending.email, expiresAt: new Date(pending.expiresAt).toISOString() } : null,
  });
}

function recentlyAuthenticated(ctx: RequestContext, token: string): boolean {
  const at = accountData(ctx.store).recentAuth.get(token);
  return at !== undefined && ctx.store.now() - at < RECENT_AUTH_MS;
}

export function registerAccountRoutes(router: Router): void {
  router.get("/features", (ctx) => {
    const { workspace } = ctx.auth();
    return json({ features: { ...workspace.features } });
  });

  router.get("/v1/me", (ctx) => {
    const { user, workspace } = ctx.auth();
    return json(me(ctx.store, user, workspace));
  });

  router.patch("/v1/me", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const body = await ctx.body(updateProfileSchema);
    if (body.name !== undefined) user.name = body.name;
    if (body.jobTitle !== undefined) accountData(ctx.store).jobTitles.set(user.id, body.jobTitle || null);
    return json(me(ctx.store, user, workspace));
  });

  router.post("/v1/me/email-change", async (ctx) => {
    const { user, workspace, token } = ctx.auth();
    const { email } = await ctx.body(startEmailChangeSchema);
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) return apiError(400, "invalid_emails");
    if (email.toLowerCase() === user.email.toLowerCase()) return apiError(400, "alias_matches_sign_in_email");
    const owner = ctx.store.findUserByEmail(email);
    if (owner && owner.id !== user.id) return apiError(409, "email_taken");
    if (!recentlyAuthenticated(ctx, token)) {
      return apiError(401, "recent_authentication_required", "Confirm your password to change your sign-in email.");
    }
    const code = String(randomInt(0, 1_000_000)).padStart(6, "0");
    accountData(ctx.store).emailChanges.set(user.id, { email, code, expiresAt: ctx.store.now() + EMAIL_CHANGE_TTL_MS });
    return json(me(ctx.store, user, workspace), 202);
  });

  router.delete("/v1/me/email-change", (ctx) => {
    const { user } = ctx.auth();
    accountData(ctx.store).emailChanges.delete(user.id);
    return noContent();
  });

  router.post("/v1/me/email-change/verify", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const { code } = await ctx.body(verifyEmailChangeSchema);
    const data = accountData(ctx.store);
    const change = data.emailChanges.get(user.id);
    if (!change || change.expiresAt <= ctx.store.now()) return apiError(410, "email_change_expired", "This change has expired. Start it again.");
    if (change.code !== code) return apiError(400, "invalid_code", "That code isn't right. Check the message we sent to the new address.");
    const owner = ctx.store.findUserByEmail(change.email);
    if (owner && owner.id !== user.id) return apiError(409, "email_taken");
    user.email = change.email;
    data.emailChanges.delete(user.id);
    return json(me(ctx.store, user, workspace));
  });
}

// Test mode: the code of the last e-mail change a user started (the message sent to the new address).
export function registerAccountTestControls(router: Router): void {
  router.get("/__test/email-changes/:userId", (ctx) => {
    const change = accountData(ctx.store).emailChanges.get(ctx.params.userId ?? "");
    return change ? json({ email: change.email, code: change.code }) : apiError(404, "not_found");
  });
}
