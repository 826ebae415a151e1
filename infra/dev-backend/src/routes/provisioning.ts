import { z } from "zod";
import {
  callerIdSchema,
  lineConfigSchema,
  outboundNumberRequestSchema,
  seatsReplySchema,
  webRtcTokenSchema,
} from "../../../../clients/web-app/src/contracts/api/provisioning.schemas";
import { issueWebRtcToken, lineSettings, resolvedLine, setLineSettings } from "../provisioning/lines";
import { ReplyError, type RequestContext, type Router, apiError, json } from "../router";
import type { SeatRecord, Store } from "../store/store";

// The paths the phone uses to find the user's line: seats, the line's configuration, the WebRTC
// login, and the caller numbers of a seat.

function seatFor(ctx: RequestContext, seatId: string | undefined): SeatRecord {
  const { workspace } = ctx.auth();
  const seat = ctx.store.seats.get(seatId ?? "");
  if (!seat || seat.workspaceId !== workspace.id) throw new ReplyError(apiError(404, "not_found"));
  return seat;
}

function callerNumberOf(store: Store, seat: SeatRecord): string | null {
  return seat.outboundNumberId ? (store.numbers.get(seat.outboundNumberId)?.e164 ?? null) : null;
}

function callerId(store: Store, seat: SeatRecord) {
  return callerIdSchema.parse({
    seatId: seat.id,
    numbers: seat.numberIds
      .map((id) => store.numbers.get(id))
      .filter((n) => n !== undefined)
      .map((n) => ({ id: n.id, e164: n.e164, label: n.label })),
    outboundNumberId: seat.outboundNumberId,
    callerNumber: callerNumberOf(store, seat),
  });
}

export function registerProvisioningRoutes(router: Router): void {
  router.get("/provisioning/seats", (ctx) => {
    const { workspace } = ctx.auth();
    const items = [...ctx.store.seats.values()]
      .filter((seat) => seat.workspaceId === workspace.id)
      .map((seat) => ({
        id: seat.id,
        userId: seat.userId,
        userName: ctx.store.users.get(seat.userId)?.name ?? null,
        lineId: seat.lineId,
        sipUsername: seat.sipUsername,
      }));
    return json(seatsReplySchema.parse({ items }));
  });

  router.get("/provisioning/seats/:seatId/caller-id", (ctx) => json(callerId(ctx.store, seatFor(ctx, ctx.params.seatId))));

  router.put(
    "/provisioning/seats/:seatId/outbound-number",
    async (ctx) => {
      const seat = seatFor(ctx, ctx.params.seatId);
      const { numberId } = await ctx.body(outboundNumberRequestSchema);
      if (numberId !== null && !seat.numberIds.includes(numberId)) return apiError(404, "number_not_owned");
      seat.outboundNumberId = numberId;
      return json(callerId(ctx.store, seat));
    },
  );

  router.get("/provisioning/lines/:seatId/config", (ctx) => json(lineConfigSchema.parse(resolvedLine(ctx.store, seatFor(ctx, ctx.params.seatId)))));

  router.post(
    "/provisioning/lines/:seatId/webrtc-token",
    (ctx) => {
      const seat = seatFor(ctx, ctx.params.seatId);
      if (!lineSettings(ctx.store, seat.workspaceId).webrtc) {
        return apiError(503, "provider_adapter_unavailable", "WebRTC logins are switched off for this workspace.");
      }
      const token = issueWebRtcToken(ctx.store, seat.id);
      return json(webRtcTokenSchema.parse({ ...token, callerNumber: callerNumberOf(ctx.store, seat) }));
    },
  );
}

const lineSettingsSchema = z
  .object({
    transport: z.enum(["ws", "tls"]),
    wsProxyUrl: z.string(),
    domain: z.string(),
    registrarHost: z.string().nullable(),
    port: z.number().int().min(0).max(65535).nullable(),
    codecs: z.array(z.string()),
    secretRef: z.string(),
    provider: z.enum(["telnyx", "kazoo"]),
    webrtc: z.boolean(),
  })
  .partial();

export function registerProvisioningTestControls(router: Router): void {
  // Where the workspace's lines register, and whether WebRTC logins are issued.
  router.put("/__test/workspaces/:id/line-settings", async (ctx) => {
    const workspace = ctx.store.workspaces.get(ctx.params.id ?? "");
    if (!workspace) return apiError(404, "not_found");
    return json(setLineSettings(ctx.store, workspace.id, await ctx.body(lineSettingsSchema)));
  });
}
