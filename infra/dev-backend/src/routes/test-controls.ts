import { z } from "zod";
import { type Router, apiError, json, noContent } from "../router";
import { seedWorkspace } from "../store/seed";
import { seedManyContacts } from "../store/seed-contacts";
import { seedLongLists } from "../store/seed-long-lists";
import { googleCodes } from "./auth";
import { registerAgentControlTestControls } from "./agent-control";
import { registerMemberTestControls } from "./members";
import { registerProvisioningTestControls } from "./provisioning";
import { registerTextingTestControls } from "./texting-admin";

// Controls for the tests, under /__test/. They exist only when the back-end runs in test mode.

const newWorkspaceSchema = z.object({
  features: z.record(z.string(), z.unknown()).optional(),
  name: z.string().optional(),
});
const manyContactsSchema = z.object({
  contacts: z.number().int().min(0).max(50_000).default(0),
  organizations: z.number().int().min(0).max(10_000).default(0),
});
const longListsSchema = z.object({
  missedCalls: z.number().int().min(0).max(20_000).default(0),
  members: z.number().int().min(0).max(5_000).default(0),
  numbers: z.number().int().min(0).max(2_500).default(0),
  queues: z.number().int().min(0).max(5_000).default(0),
});
const featuresSchema = z.object({ features: z.record(z.string(), z.unknown()) });
const rolesSchema = z.object({ roles: z.array(z.string()) });
const faultSchema = z.object({
  method: z.string().nullable().optional(),
  // Exact path, or a prefix ending in "*".
  path: z.string().min(1),
  userId: z.string().nullable().optional(),
  status: z.number().int().min(100).max(599).optional(),
  body: z.unknown().optional(),
  delayMs: z.number().int().min(0).max(120_000).optional(),
  times: z.number().int().min(1).nullable().optional(),
});
const inviteSchema = z.object({ workspaceId: z.string(), email: z.string(), roles: z.array(z.string()).default(["agent"]) });
const googleCodeSchema = z.object({ code: z.string().min(1), email: z.string().min(1) });

export function registerTestControls(router: Router): void {
  registerProvisioningTestControls(router);
  registerTextingTestControls(router);
  registerMemberTestControls(router);
  registerAgentControlTestControls(router);
  // A fresh copy of the demo workspace with users of its own; features may be given.
  router.post("/__test/workspaces", async (ctx) => {
    const body = await ctx.body(newWorkspaceSchema.optional());
    const tag = ctx.store.newId("t").slice(2);
    const seeded = seedWorkspace(ctx.store, { emailTag: tag, features: body?.features, name: body?.name });
    return json(seeded, 201);
  });

  // A large address book for the workspace: that many more contacts and organisations.
  router.post("/__test/workspaces/:id/many-contacts", async (ctx) => {
    const workspace = ctx.store.workspaces.get(ctx.params.id ?? "");
    if (!workspace) return apiError(404, "not_found");
    const count = await ctx.body(manyContactsSchema);
    seedManyContacts(ctx.store, workspace.id, count);
    return json(count, 201);
  });

  // Long lists for the workspace: that many more missed calls, people, numbers and queues.
  router.post("/__test/workspaces/:id/long-lists", async (ctx) => {
    const workspace = ctx.store.workspaces.get(ctx.params.id ?? "");
    if (!workspace) return apiError(404, "not_found");
    const count = await ctx.body(longListsSchema);
    seedLongLists(ctx.store, workspace.id, count);
    return json(count, 201);
  });

  router.put("/__test/workspaces/:id/features", async (ctx) => {
    const workspace = ctx.store.workspaces.get(ctx.params.id ?? "");
    if (!workspace) return apiError(404, "not_found");
    workspace.features = { ...(await ctx.body(featuresSchema)).features };
    return json({ features: workspace.features });
  });

  router.put("/__test/users/:id/roles", async (ctx) => {
    const user = ctx.store.users.get(ctx.params.id ?? "");
    if (!user) return apiError(404, "not_found");
    user.roles = (await ctx.body(rolesSchema)).roles;
    return json({ roles: user.roles });
  });

  // The user's access tokens stop working (their refresh tokens still do).
  router.post("/__test/users/:id/expire-access", (ctx) => json({ expired: ctx.store.expireAccessTokens(ctx.params.id ?? "") }));

  // Inject a failure or a delay for matching requests (401, 5xx, slow replies).
  router.post("/__test/faults", async (ctx) => {
    const body = await ctx.body(faultSchema);
    const fault = ctx.store.addFault({
      method: body.method ? body.method.toUpperCase() : null,
      path: body.path,
      userId: body.userId ?? null,
      status: body.status,
      body: body.body,
      delayMs: body.delayMs,
      remaining: body.times === undefined ? 1 : body.times,
    });
    return json({ id: fault.id }, 201);
  });

  router.delete("/__test/faults/:id", (ctx) => {
    const index = ctx.store.faults.findIndex((f) => f.id === ctx.params.id);
    if (index >= 0) ctx.store.faults.splice(index, 1);
    return noContent();
  });

  // The requests a user made (newest last), for assertions; filter by path prefix.
  router.get("/__test/requests", (ctx) => {
    const userId = ctx.url.searchParams.get("userId");
    const prefix = ctx.url.searchParams.get("path") ?? "";
    const since = Number(ctx.url.searchParams.get("since") ?? "0");
    return json({
      requests: ctx.store.requests.filter(
        (r) => (!userId || r.userId === userId) && r.path.startsWith(prefix) && r.at >= since,
      ),
    });
  });

  router.post("/__test/invites", async (ctx) => {
    const body = await ctx.body(inviteSchema);
    const owner = ctx.store.workspaceUsers(body.workspaceId).find((u) => u.roles.includes("owner"));
    const token = ctx.store.newId("inv");
    ctx.store.invites.set(token, { workspaceId: body.workspaceId, email: body.email, roles: body.roles, invitedBy: owner?.id ?? "" });
    return json({ token }, 201);
  });

  // The reset token the last "forgot password" request made for this address (the mail's link).
  router.get("/__test/password-resets", (ctx) => {
    const user = ctx.store.findUserByEmail(ctx.url.searchParams.get("email") ?? "");
    const tokens = [...ctx.store.passwordResets.entries()].filter(([, r]) => r.userId === user?.id);
    const last = tokens[tokens.length - 1];
    return last ? json({ token: last[0] }) : apiError(404, "not_found");
  });

  router.post("/__test/google-codes", async (ctx) => {
    const { code, email } = await ctx.body(googleCodeSchema);
    googleCodes(ctx.store).set(code, email);
    return json({ code }, 201);
  });
}
