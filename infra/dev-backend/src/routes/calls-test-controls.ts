import { z } from "zod";
import { type Router, apiError, json } from "../router";

// Test controls of the call and real-time areas (test mode only, under /__test/).

const publishSchema = z.object({ channel: z.string().min(1), data: z.unknown() });

const callSessionSchema = z.object({
  userId: z.string().min(1),
  providerCallId: z.string().min(1).optional(),
  direction: z.enum(["inbound", "outbound"]).default("inbound"),
  remoteNumber: z.string().min(1),
  ownNumber: z.string().default("+14155550100"),
  startedAt: z.string().optional(),
  answered: z.boolean().default(true),
  durationSeconds: z.number().int().min(0).default(42),
});

export function registerCallTestControls(router: Router): void {
  // A publication on the real-time service, as a back-end event would make one.
  router.post("/__test/realtime/publish", async (ctx) => {
    const { channel, data } = await ctx.body(publishSchema);
    ctx.store.bus.publish(channel, data);
    return json({ published: true });
  });

  // A finished call session that appears without any publication (the back-end learnt of it
  // some other way).
  router.post("/__test/call-sessions", async (ctx) => {
    const body = await ctx.body(callSessionSchema);
    const user = ctx.store.users.get(body.userId);
    if (!user) return apiError(404, "not_found");
    const id = ctx.store.newId("cs");
    const started = body.startedAt ? Date.parse(body.startedAt) : ctx.store.now() - (body.durationSeconds + 10) * 1000;
    const answeredAt = body.answered ? started + 3000 : null;
    ctx.store.callSessions.set(id, {
      id,
      workspaceId: user.workspaceId,
      userId: user.id,
      providerCallId: body.providerCallId ?? `test-${id}`,
      direction: body.direction,
      fromNumber: body.direction === "inbound" ? body.remoteNumber : body.ownNumber,
      toNumber: body.direction === "inbound" ? body.ownNumber : body.remoteNumber,
      status: body.answered ? "completed" : "missed",
      startedAt: new Date(started).toISOString(),
      answeredAt: answeredAt === null ? null : new Date(answeredAt).toISOString(),
      endedAt: new Date((answeredAt ?? started) + body.durationSeconds * 1000).toISOString(),
      durationSeconds: body.answered ? body.durationSeconds : null,
      contactId: null,
    });
    return json({ id }, 201);
  });
}
