import {
  subscriptionTokenReplySchema,
  subscriptionTokenRequestSchema,
} from "../../../../clients/web-app/src/contracts/api/realtime.schemas";
import { channelAccess } from "../realtime/channels";
import { realtimeIdentity, subscriptionTokensOf } from "../realtime/service";
import { type Router, apiError, json } from "../router";

export function registerRealtimeRoutes(router: Router): void {
  // A token for one channel subscription of the real-time service, for the caller only.
  router.post("/realtime/subscription-token", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const { channel } = await ctx.body(subscriptionTokenRequestSchema);
    const access = channelAccess(realtimeIdentity(user, workspace), channel);
    if (access === "unknown") return apiError(400, "invalid_body", `No channel ${channel}.`);
    if (access === "denied") return apiError(403, "insufficient_scope");
    const { token } = subscriptionTokensOf(ctx.store).issue(user.id, channel);
    return json(subscriptionTokenReplySchema.parse({ token }));
  });
}
