import {
  type WorkspaceNumber,
  assignmentRequestSchema,
  emergencyAddressRequestSchema,
  emergencyAddressSchema,
  numberSearchQuerySchema,
  numberSearchReplySchema,
  placeAddressReplySchema,
  placeAddressRequestSchema,
  placesAutocompleteReplySchema,
  placesAutocompleteRequestSchema,
  purchaseRequestSchema,
  purchaseSchema,
  purchasesReplySchema,
  readinessSchema,
  releaseRequestSchema,
  routingRequestSchema,
  searchOptionsSchema,
  voiceAgentsReplySchema,
  workspaceNumberSchema,
  workspaceNumbersReplySchema,
} from "../../../../clients/web-app/src/contracts/api/numbers.schemas";
import { extension, iso, requireAdmin } from "../admin/access";
import { type PurchaseRecord, numberAdmin, numbersData, workspaceNumbers } from "../admin/numbers-data";
import { KNOWN_PLACES, SEARCH_COUNTRIES, placeText, searchNumbers } from "../admin/number-search";
import { clearedNumberIds } from "../admin/texting-data";
import { ReplyError, type RequestContext, type Router, apiError, json } from "../router";
import type { NumberRecord, Store } from "../store/store";

// Numbers & Devices: the workspace's numbers, searching and buying new ones, assignment, routing,
// the primary number, release, emergency addresses with the places look-up, and readiness.

// A purchase completes this long after it was made (read by the next GET).
export const PURCHASE_COMPLETES_MS = 400;

const VOICE_AGENTS = [
  { id: "va_reception", name: "Front-desk receptionist" },
  { id: "va_afterhours", name: "After-hours answering" },
];

export function toWorkspaceNumber(store: Store, number: NumberRecord): WorkspaceNumber {
  const admin = numberAdmin(store, number);
  const assignee = number.assignedUserId ? store.users.get(number.assignedUserId) : undefined;
  return workspaceNumberSchema.parse({
    id: number.id,
    e164: number.e164,
    label: number.label,
    type: admin.type,
    status: "active",
    assignedUserId: assignee ? assignee.id : null,
    assignedUserName: assignee ? assignee.name : null,
    primary: admin.primary,
    protected: admin.protected,
    inbound: admin.inbound,
    emergencyAddressSet: admin.emergency !== null,
    capabilities: number.e164.startsWith("+1") ? ["voice", "sms"] : ["voice"],
  });
}

export function ownedNumber(ctx: RequestContext, workspaceId: string, numberId: string | undefined): NumberRecord {
  workspaceNumbers(ctx.store, workspaceId);
  const number = ctx.store.numbers.get(numberId ?? "");
  if (!number || number.workspaceId !== workspaceId) throw new ReplyError(apiError(404, "number_not_owned"));
  return number;
}

function unassign(store: Store, number: NumberRecord): void {
  for (const seat of store.seats.values()) {
    if (!seat.numberIds.includes(number.id)) continue;
    seat.numberIds = seat.numberIds.filter((id) => id !== number.id);
    if (seat.outboundNumberId === number.id) seat.outboundNumberId = seat.numberIds[0] ?? null;
  }
  number.assignedUserId = null;
}

// Gives the number to the user's line (its seat), or takes it away with null.
export function assignNumber(store: Store, number: NumberRecord, userId: string | null): void {
  unassign(store, number);
  if (!userId) return;
  number.assignedUserId = userId;
  const seat = [...store.seats.values()].find((s) => s.userId === userId);
  if (seat) {
    seat.numberIds.push(number.id);
    seat.outboundNumberId ??= number.id;
  }
}

function settle(store: Store, purchase: PurchaseRecord): PurchaseRecord {
  if (purchase.status !== "pending" || store.now() - purchase.createdAt < PURCHASE_COMPLETES_MS) return purchase;
  for (const item of purchase.numbers) {
    const number: NumberRecord = { id: store.newId("num"), workspaceId: purchase.workspaceId, e164: item.e164, label: "New number", assignedUserId: null };
    store.numbers.set(number.id, number);
    numberAdmin(store, number).type = item.e164.startsWith("+1833") ? "toll_free" : "local";
    Object.assign(item, { status: "active", numberId: number.id });
  }
  purchase.status = "completed";
  purchase.completedAt = store.now();
  return purchase;
}

function purchaseReply(purchase: PurchaseRecord) {
  const { workspaceId: _w, ...rest } = purchase;
  return purchaseSchema.parse({ ...rest, createdAt: iso(purchase.createdAt), completedAt: purchase.completedAt === null ? null : iso(purchase.completedAt) });
}

function placesSessions(ctx: RequestContext) {
  return extension(ctx, "admin.places-sessions", () => new Set<string>());
}

export function registerNumbersAdminRoutes(router: Router): void {
  router.get("/provisioning/numbers", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const items = workspaceNumbers(ctx.store, workspace.id).map((n) => toWorkspaceNumber(ctx.store, n));
    return json(workspaceNumbersReplySchema.parse({ items }));
  });

  router.get("/provisioning/numbers/search-options", (ctx) => {
    requireAdmin(ctx);
    return json(searchOptionsSchema.parse({ countries: SEARCH_COUNTRIES, defaultCountry: "US", maxLimit: 50 }));
  });

  router.get("/provisioning/numbers/search", (ctx) => {
    requireAdmin(ctx);
    const raw = Object.fromEntries([...ctx.url.searchParams.entries()].filter(([, v]) => v !== ""));
    const query = numberSearchQuerySchema.safeParse(raw);
    if (!query.success) return apiError(400, "invalid_query");
    const taken = new Set([...ctx.store.numbers.values()].map((n) => n.e164));
    const data = numbersData(ctx.store);
    const items = searchNumbers(query.data, (e164) => taken.has(e164) || data.taken.has(e164));
    return json(numberSearchReplySchema.parse({ items }));
  });

  router.get("/provisioning/numbers/purchases", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const items = [...numbersData(ctx.store).purchases.values()]
      .filter((p) => p.workspaceId === workspace.id)
      .map((p) => purchaseReply(settle(ctx.store, p)))
      .reverse();
    return json(purchasesReplySchema.parse({ items }));
  });

  router.post("/provisioning/numbers/purchases", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const { numbers } = await ctx.body(purchaseRequestSchema);
    const data = numbersData(ctx.store);
    const key = ctx.request.headers.get("idempotency-key");
    const seen = key ? extension(ctx, "admin.purchase-keys", () => new Map<string, string>()) : null;
    const earlier = key && seen ? seen.get(`${workspace.id}:${key}`) : undefined;
    if (earlier) {
      const purchase = data.purchases.get(earlier);
      if (purchase) return json(purchaseReply(settle(ctx.store, purchase)), 200);
    }
    const owned = new Set([...ctx.store.numbers.values()].map((n) => n.e164));
    if (numbers.some((e164) => owned.has(e164) || data.taken.has(e164))) {
      return apiError(409, "number_unavailable", "One of these numbers was just taken. Search again.");
    }
    numbers.forEach((e164) => data.taken.add(e164));
    const purchase: PurchaseRecord = {
      id: ctx.store.newId("pur"),
      workspaceId: workspace.id,
      status: "pending",
      createdAt: ctx.store.now(),
      completedAt: null,
      numbers: numbers.map((e164) => ({ e164, status: "pending", numberId: null, error: null })),
    };
    data.purchases.set(purchase.id, purchase);
    if (key && seen) seen.set(`${workspace.id}:${key}`, purchase.id);
    return json(purchaseReply(purchase), 201);
  });

  router.put("/provisioning/numbers/:id/assignment", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    const { userId } = await ctx.body(assignmentRequestSchema);
    if (userId !== null && ctx.store.users.get(userId)?.workspaceId !== workspace.id) return apiError(404, "not_found", "That member isn't in this workspace.");
    assignNumber(ctx.store, number, userId);
    return json(toWorkspaceNumber(ctx.store, number));
  });

  router.put("/provisioning/numbers/:id/routing", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    const { inbound } = await ctx.body(routingRequestSchema);
    const admin = numberAdmin(ctx.store, number);
    if (admin.protected) return apiError(409, "protected_number");
    if (inbound.mode === "voice-agent" && !VOICE_AGENTS.some((a) => a.id === inbound.agentId)) return apiError(404, "not_found", "That voice agent doesn't exist.");
    admin.inbound = inbound;
    return json(toWorkspaceNumber(ctx.store, number));
  });

  router.put("/provisioning/numbers/:id/primary", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    for (const other of workspaceNumbers(ctx.store, workspace.id)) numberAdmin(ctx.store, other).primary = other.id === number.id;
    return json(toWorkspaceNumber(ctx.store, number));
  });

  router.post("/provisioning/numbers/:id/release", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    await ctx.body(releaseRequestSchema);
    const admin = numberAdmin(ctx.store, number);
    if (admin.protected) return apiError(409, "protected_number");
    if (admin.primary) return apiError(409, "primary_number", "Make another number primary before releasing this one.");
    unassign(ctx.store, number);
    ctx.store.numbers.delete(number.id);
    numbersData(ctx.store).byNumber.delete(number.id);
    return json({ id: number.id, status: "released" });
  });

  router.get("/provisioning/voice-agents/agents", (ctx) => {
    requireAdmin(ctx);
    return json(voiceAgentsReplySchema.parse({ items: VOICE_AGENTS }));
  });

  router.get("/provisioning/readiness", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const numbers = workspaceNumbers(ctx.store, workspace.id);
    const withoutAddress = numbers.filter((n) => numberAdmin(ctx.store, n).emergency === null).length;
    const primary = numbers.some((n) => numberAdmin(ctx.store, n).primary);
    const unassigned = numbers.filter((n) => n.assignedUserId === null && numberAdmin(ctx.store, n).inbound.mode === "assignee").length;
    const checks = [
      { id: "provider", label: "Phone provider account", status: "done", detail: null },
      { id: "primary-number", label: "A primary number", status: primary ? "done" : "action_needed", detail: primary ? null : "Choose the number your workspace is known by." },
      {
        id: "emergency-addresses",
        label: "Emergency addresses",
        status: withoutAddress === 0 ? "done" : "action_needed",
        detail: withoutAddress === 0 ? null : `${withoutAddress} ${withoutAddress === 1 ? "number needs" : "numbers need"} an emergency address.`,
      },
      {
        id: "inbound-routes",
        label: "Every number rings someone",
        status: unassigned === 0 ? "done" : "action_needed",
        detail: unassigned === 0 ? null : `${unassigned} ${unassigned === 1 ? "number rings" : "numbers ring"} nobody: assign or route ${unassigned === 1 ? "it" : "them"}.`,
      },
    ];
    if (workspace.features.messaging !== false) {
      const cleared = clearedNumberIds(ctx.store, workspace.id).size;
      checks.push({
        id: "texting",
        label: "Numbers cleared for texting",
        status: cleared > 0 ? "done" : "action_needed",
        detail: cleared > 0 ? null : "Register your business for texting in Texting.",
      });
    }
    return json(readinessSchema.parse({ ready: checks.every((c) => c.status === "done"), checks }));
  });

  router.get("/v1/provisioning/numbers/:id/emergency-address", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    const emergency = numberAdmin(ctx.store, number).emergency;
    return json(
      emergencyAddressSchema.parse({
        numberId: number.id,
        address: emergency?.address ?? null,
        status: emergency ? "registered" : "none",
        updatedAt: emergency ? iso(emergency.updatedAt) : null,
      }),
    );
  });

  router.put("/v1/provisioning/numbers/:id/emergency-address", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const number = ownedNumber(ctx, workspace.id, ctx.params.id);
    const { address } = await ctx.body(emergencyAddressRequestSchema);
    if (!["US", "CA"].includes(address.country)) return apiError(422, "address_unsupported", "Emergency addresses can only be in the United States or Canada.");
    const emergency = { address, updatedAt: ctx.store.now() };
    numberAdmin(ctx.store, number).emergency = emergency;
    return json(emergencyAddressSchema.parse({ numberId: number.id, address, status: "registered", updatedAt: iso(emergency.updatedAt) }));
  });

  router.post("/places/autocomplete", async (ctx) => {
    requireAdmin(ctx);
    const { input, country, sessionToken } = await ctx.body(placesAutocompleteRequestSchema);
    placesSessions(ctx).add(sessionToken);
    const words = input.toLowerCase().split(/[\s,]+/).filter(Boolean);
    const predictions = KNOWN_PLACES.filter((p) => !country || p.country === country)
      .filter((p) => {
        const text = `${p.line1} ${p.locality} ${p.region} ${p.postalCode}`.toLowerCase();
        return words.every((w) => text.includes(w));
      })
      .slice(0, 5)
      .map((p) => ({ placeId: p.placeId, ...placeText(p) }));
    return json(placesAutocompleteReplySchema.parse({ predictions }));
  });

  router.post("/places/address", async (ctx) => {
    requireAdmin(ctx);
    const { placeId, sessionToken } = await ctx.body(placeAddressRequestSchema);
    // A look-up ends the typing session it belongs to.
    placesSessions(ctx).delete(sessionToken);
    const place = KNOWN_PLACES.find((p) => p.placeId === placeId);
    if (!place) return apiError(404, "not_found", "That address couldn't be found.");
    const { placeId: id, ...address } = place;
    return json(placeAddressReplySchema.parse({ placeId: id, address: { ...address, line2: null } }));
  });
}
