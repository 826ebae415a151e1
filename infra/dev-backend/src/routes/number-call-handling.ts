import {
  type NumberCallHandling,
  type Unanswered,
  businessHoursSchema,
  numberCallHandlingSchema,
  numbersCallHandlingReplySchema,
  ringTargetsRequestSchema,
  unansweredSchema,
} from "../../../../clients/web-app/src/contracts/api/number-call-handling.schemas";
import { extension, requireAdmin } from "../admin/access";
import { workspaceNumbers } from "../admin/numbers-data";
import { ownedNumber } from "./numbers-admin";
import { type RequestContext, type Router, apiError, json, noContent } from "../router";
import type { NumberRecord } from "../store/store";

// Numbers: who each number rings and how, its business hours, and what becomes of calls nobody
// answers. A number without rules of its own rings whom it is assigned to.

interface Rules {
  strategy: NumberCallHandling["strategy"];
  userIds: string[] | null;
  ringSeconds: number;
  businessHours: NumberCallHandling["businessHours"];
  unanswered: Unanswered | null;
}

function rulesOf(ctx: RequestContext, number: NumberRecord): Rules {
  const all = extension(ctx, "admin.number-rules", () => new Map<string, Rules>());
  let rules = all.get(number.id);
  if (!rules) {
    rules = { strategy: "simultaneous", userIds: null, ringSeconds: 25, businessHours: null, unanswered: null };
    all.set(number.id, rules);
  }
  return rules;
}

function toReply(ctx: RequestContext, number: NumberRecord): NumberCallHandling {
  const rules = rulesOf(ctx, number);
  const userIds = rules.userIds ?? (number.assignedUserId ? [number.assignedUserId] : []);
  const ringTargets = userIds.flatMap((id) => {
    const user = ctx.store.users.get(id);
    return user && user.workspaceId === number.workspaceId ? [{ userId: user.id, name: user.name }] : [];
  });
  return numberCallHandlingSchema.parse({
    numberId: number.id,
    e164: number.e164,
    label: number.label,
    strategy: rules.strategy,
    ringTargets,
    ringSeconds: rules.ringSeconds,
    businessHours: rules.businessHours,
    unanswered: rules.unanswered ?? { action: "voicemail", forwardTo: null, voicemailUserId: ringTargets[0]?.userId ?? null },
  });
}

export function registerNumberCallHandlingRoutes(router: Router): void {
  router.get("/v1/numbers/call-handling", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    return json(numbersCallHandlingReplySchema.parse({ items: workspaceNumbers(ctx.store, workspace.id).map((n) => toReply(ctx, n)) }));
  });

  router.get("/v1/numbers/:id/call-handling", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    return json(toReply(ctx, ownedNumber(ctx, workspace.id, ctx.params.id)));
  });

  router.put("/v1/numbers/:id/call-handling/business-hours", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    const hours = await ctx.body(businessHoursSchema);
    if (new Set(hours.days.map((d) => d.day)).size !== 7) return apiError(400, "invalid_body", "Give each day of the week once.");
    if (hours.days.some((d) => d.open && d.start >= d.end)) return apiError(400, "invalid_body", "Each open day must close after it opens.");
    rulesOf(ctx, number).businessHours = hours;
    return json(toReply(ctx, number));
  });

  router.delete("/v1/numbers/:id/call-handling/business-hours", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    rulesOf(ctx, number).businessHours = null;
    return noContent();
  });

  router.put("/v1/numbers/:id/call-handling/ring-targets", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    const { strategy, userIds, ringSeconds } = await ctx.body(ringTargetsRequestSchema);
    if (userIds.some((id) => ctx.store.users.get(id)?.workspaceId !== workspace.id)) return apiError(404, "not_found", "One of these people isn't a member of the workspace.");
    Object.assign(rulesOf(ctx, number), { strategy, userIds: [...new Set(userIds)], ringSeconds });
    return json(toReply(ctx, number));
  });

  router.put("/v1/numbers/:id/call-handling/voicemail", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    const unanswered = await ctx.body(unansweredSchema);
    if (unanswered.action === "forward" && !unanswered.forwardTo) return apiError(400, "invalid_body", "Give the number to forward to.");
    if (unanswered.voicemailUserId && ctx.store.users.get(unanswered.voicemailUserId)?.workspaceId !== workspace.id) {
      return apiError(404, "not_found", "That mailbox's owner isn't a member of the workspace.");
    }
    rulesOf(ctx, number).unanswered = unanswered;
    return json(toReply(ctx, number));
  });
}
