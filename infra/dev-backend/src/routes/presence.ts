import { appPresenceBodySchema, type AppPresenceBody } from "../../../../clients/web-app/src/contracts/api/presence.schemas";
import { type Router, noContent } from "../router";
import type { Store } from "../store/store";

export interface AppPresenceRecord extends AppPresenceBody {
  userId: string;
  workspaceId: string;
  seenAt: number;
}

const PRESENCE_KEY = "presence.apps";

/** The open applications by client instance, as their heartbeats last reported them. */
export function appPresence(store: Store): Map<string, AppPresenceRecord> {
  let apps = store.extensions.get(PRESENCE_KEY) as Map<string, AppPresenceRecord> | undefined;
  if (!apps) {
    apps = new Map();
    store.extensions.set(PRESENCE_KEY, apps);
  }
  return apps;
}

export function registerPresenceRoutes(router: Router): void {
  router.put("/v1/me/app-presence", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const body = await ctx.body(appPresenceBodySchema);
    const apps = appPresence(ctx.store);
    const existing = apps.get(body.clientInstanceId);
    // An instance id belongs to the user who reported it first.
    if (existing && existing.userId !== user.id) apps.delete(body.clientInstanceId);
    apps.set(body.clientInstanceId, { ...body, userId: user.id, workspaceId: workspace.id, seenAt: ctx.store.now() });
    return noContent();
  });

  router.delete("/v1/me/app-presence/:clientInstanceId", (ctx) => {
    const { user } = ctx.auth();
    const apps = appPresence(ctx.store);
    const id = ctx.params.clientInstanceId ?? "";
    if (apps.get(id)?.userId === user.id) apps.delete(id);
    return noContent();
  });
}
