import {
  googleRequestSchema,
  inviteAcceptRequestSchema,
  invitePreviewRequestSchema,
  loginRequestSchema,
  passwordForgotRequestSchema,
  passwordResetRequestSchema,
  reauthenticateRequestSchema,
  signupRequestSchema,
} from "../../../../clients/web-app/src/contracts/api/auth.schemas";
import { refreshRequestSchema, type AuthSession } from "../../../../clients/web-app/src/contracts/api/session.schemas";
import { type Router, apiError, json } from "../router";
import { type Store, type UserRecord, hashPassword, verifyPassword } from "../store/store";
import { ALL_FEATURES_ON } from "../store/seed";
import { accountData } from "./account";

const RESET_TTL_MS = 60 * 60 * 1000;

export function sessionReply(store: Store, user: UserRecord): AuthSession {
  return { ...store.issueSession(user), user: publicUser(user) };
}

export function publicUser(user: UserRecord) {
  return { id: user.id, tenantId: user.workspaceId, roles: [...user.roles], email: user.email, name: user.name };
}

// Google codes the back-end accepts, each for one user's e-mail; tests register them.
export function googleCodes(store: Store): Map<string, string> {
  let codes = store.extensions.get("google-codes") as Map<string, string> | undefined;
  if (!codes) {
    codes = new Map();
    store.extensions.set("google-codes", codes);
  }
  return codes;
}

export function registerAuthRoutes(router: Router): void {
  router.post("/auth/login", async (ctx) => {
    const { email, password } = await ctx.body(loginRequestSchema);
    const user = ctx.store.findUserByEmail(email);
    if (!user || !verifyPassword(password, user.passwordHash)) return apiError(401, "invalid_credentials");
    const workspace = ctx.store.workspaces.get(user.workspaceId);
    if (!workspace?.active) return apiError(403, "tenant_inactive");
    return json(sessionReply(ctx.store, user));
  });

  router.post("/auth/signup", async (ctx) => {
    const body = await ctx.body(signupRequestSchema);
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(body.email)) return apiError(400, "invalid_body", "Enter a valid email address.");
    if (ctx.store.findUserByEmail(body.email)) return apiError(409, "email_taken");
    const workspaceId = ctx.store.newId("ws");
    ctx.store.workspaces.set(workspaceId, {
      id: workspaceId,
      name: body.organizationName,
      features: { ...ALL_FEATURES_ON },
      active: true,
    });
    const user: UserRecord = {
      id: ctx.store.newId("usr"),
      workspaceId,
      email: body.email.trim(),
      name: body.email.split("@")[0] ?? body.email,
      roles: ["owner"],
      passwordHash: hashPassword(body.password),
    };
    ctx.store.users.set(user.id, user);
    return json(sessionReply(ctx.store, user), 201);
  });

  router.post("/auth/google", async (ctx) => {
    const body = await ctx.body(googleRequestSchema);
    const credential = "code" in body ? body.code : body.credential;
    if ("redirectUri" in body && !/^http:\/\/127\.0\.0\.1:\d+(\/.*)?$/.test(body.redirectUri)) {
      return apiError(400, "invalid_google_credential");
    }
    const email = googleCodes(ctx.store).get(credential);
    const user = email ? ctx.store.findUserByEmail(email) : undefined;
    if (!user) return apiError(401, "invalid_google_credential");
    googleCodes(ctx.store).delete(credential);
    return json(sessionReply(ctx.store, user));
  });

  router.post("/auth/refresh", async (ctx) => {
    const { refreshToken } = await ctx.body(refreshRequestSchema);
    const rotated = ctx.store.rotate(refreshToken);
    if (!rotated) return apiError(401, "not_authenticated");
    return json({ accessToken: rotated.accessToken, refreshToken: rotated.refreshToken, user: publicUser(rotated.user) });
  });

  router.post("/auth/reauthenticate", async (ctx) => {
    const { user, token } = ctx.auth();
    const { password } = await ctx.body(reauthenticateRequestSchema);
    if (!verifyPassword(password, user.passwordHash)) return apiError(401, "invalid_credentials");
    accountData(ctx.store).recentAuth.set(token, ctx.store.now());
    return json({ ok: true });
  });

  router.post("/auth/password/forgot", async (ctx) => {
    const { email } = await ctx.body(passwordForgotRequestSchema);
    const user = ctx.store.findUserByEmail(email);
    // The answer never tells whether the address has an account.
    if (user) ctx.store.passwordResets.set(ctx.store.newId("reset"), { userId: user.id, expiresAt: ctx.store.now() + RESET_TTL_MS });
    return json({ ok: true }, 202);
  });

  router.post("/auth/password/reset", async (ctx) => {
    const { token, password } = await ctx.body(passwordResetRequestSchema);
    const reset = ctx.store.passwordResets.get(token);
    const user = reset && reset.expiresAt > ctx.store.now() ? ctx.store.users.get(reset.userId) : undefined;
    if (!user) return apiError(400, "invalid_reset_token", "This reset link is invalid or has expired.");
    ctx.store.passwordResets.delete(token);
    user.passwordHash = hashPassword(password);
    ctx.store.endSessions(user.id);
    return json({ ok: true });
  });

  router.post("/auth/invites/preview", async (ctx) => {
    const { token } = await ctx.body(invitePreviewRequestSchema);
    const invite = ctx.store.invites.get(token);
    const workspace = invite ? ctx.store.workspaces.get(invite.workspaceId) : undefined;
    if (!invite || !workspace) return apiError(404, "invite_not_found", "This invitation is invalid or has already been used.");
    return json({
      email: invite.email,
      workspaceName: workspace.name,
      roles: invite.roles,
      invitedByName: ctx.store.users.get(invite.invitedBy)?.name ?? null,
      existingAccount: ctx.store.findUserByEmail(invite.email) !== undefined,
    });
  });

  router.post("/auth/invites/accept", async (ctx) => {
    const { token, password } = await ctx.body(inviteAcceptRequestSchema);
    const invite = ctx.store.invites.get(token);
    if (!invite) return apiError(404, "invite_not_found", "This invitation is invalid or has already been used.");
    let user = ctx.store.findUserByEmail(invite.email);
    if (user) {
      user.workspaceId = invite.workspaceId;
      user.roles = [...invite.roles];
    } else {
      if (!password) return apiError(400, "invalid_body", "Choose a password of at least 8 characters.");
      user = {
        id: ctx.store.newId("usr"),
        workspaceId: invite.workspaceId,
        email: invite.email,
        name: invite.email.split("@")[0] ?? invite.email,
        roles: [...invite.roles],
        passwordHash: hashPassword(password),
      };
      ctx.store.users.set(user.id, user);
    }
    ctx.store.invites.delete(token);
    return json(sessionReply(ctx.store, user));
  });
}
