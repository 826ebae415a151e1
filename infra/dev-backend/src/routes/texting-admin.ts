import {
  assignNumbersRequestSchema,
  clearedNumbersReplySchema,
  draftRequestSchema,
  registrationsReplySchema,
  submitRequestSchema,
} from "../../../../clients/web-app/src/contracts/api/texting.schemas";
import { iso, requireAdmin } from "../admin/access";
import { type RegistrationRecord, advance, clearedNumberIds, emptyFields, firstProblem, registrations, toRegistration } from "../admin/texting-data";
import { ReplyError, type RequestContext, type Router, apiError, json } from "../router";

// Texting: the workspace's sender registrations (drafts, numbers, submission, the carrier's
// review) and the numbers cleared for texting.

function registrationOf(ctx: RequestContext, workspaceId: string): RegistrationRecord {
  const record = registrations(ctx.store).get(ctx.params.id ?? "");
  if (!record || record.workspaceId !== workspaceId) throw new ReplyError(apiError(404, "not_found", "This registration doesn't exist."));
  return record;
}

const EDITABLE = new Set(["draft", "rejected"]);

export function registerTextingAdminRoutes(router: Router): void {
  router.get("/provisioning/messaging/cleared-numbers", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const items = [...clearedNumberIds(ctx.store, workspace.id).entries()].flatMap(([numberId, cleared]) => {
      const number = ctx.store.numbers.get(numberId);
      return number ? [{ numberId, e164: number.e164, registrationId: cleared.registrationId, clearedAt: iso(cleared.clearedAt) }] : [];
    });
    return json(clearedNumbersReplySchema.parse({ items }));
  });

  router.get("/provisioning/messaging/registrations", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const items = [...registrations(ctx.store).values()].filter((r) => r.workspaceId === workspace.id).map(toRegistration).reverse();
    return json(registrationsReplySchema.parse({ items }));
  });

  router.get("/provisioning/messaging/registrations/:id", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    return json(toRegistration(registrationOf(ctx, workspace.id)));
  });

  router.post("/provisioning/messaging/drafts", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const fields = await ctx.body(draftRequestSchema.optional());
    const now = ctx.store.now();
    const record: RegistrationRecord = {
      ...emptyFields(),
      ...(fields ?? {}),
      id: ctx.store.newId("reg"),
      workspaceId: workspace.id,
      status: "draft",
      numberIds: [],
      rejection: null,
      createdAt: now,
      updatedAt: now,
      submittedAt: null,
      clearedAt: new Map(),
    };
    registrations(ctx.store).set(record.id, record);
    return json(toRegistration(record), 201);
  });

  router.get("/provisioning/messaging/drafts/:id", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    return json(toRegistration(registrationOf(ctx, workspace.id)));
  });

  router.patch("/provisioning/messaging/drafts/:id", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const record = registrationOf(ctx, workspace.id);
    const fields = await ctx.body(draftRequestSchema);
    if (!EDITABLE.has(record.status)) return apiError(409, "registration_locked", "This registration is with the carrier and can't be changed now.");
    Object.assign(record, fields, { updatedAt: ctx.store.now() });
    return json(toRegistration(record));
  });

  router.post("/provisioning/messaging/registrations/:id/assign", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const record = registrationOf(ctx, workspace.id);
    const { numberIds } = await ctx.body(assignNumbersRequestSchema);
    for (const id of numberIds) {
      if (ctx.store.numbers.get(id)?.workspaceId !== workspace.id) return apiError(404, "number_not_owned");
    }
    if (!EDITABLE.has(record.status)) return apiError(409, "registration_locked", "This registration is with the carrier and can't be changed now.");
    record.numberIds = [...new Set(numberIds)];
    record.updatedAt = ctx.store.now();
    return json(toRegistration(record));
  });

  // Asks the carrier for news: a registration under review moves on one step.
  router.post("/provisioning/messaging/registrations/:id/refresh", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    return json(toRegistration(advance(ctx.store, registrationOf(ctx, workspace.id))));
  });

  router.post("/provisioning/messaging/registrations/:id/submit", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const record = registrationOf(ctx, workspace.id);
    const { confirmExistingExpiry } = (await ctx.body(submitRequestSchema.optional())) ?? {};
    if (!EDITABLE.has(record.status)) return apiError(409, "registration_locked", "This registration was already submitted.");
    const problem = firstProblem(record);
    if (problem) return apiError(422, "registration_field_rejected", problem.message, { field: problem.field });
    const cleared = clearedNumberIds(ctx.store, workspace.id);
    const moving = record.numberIds.filter((id) => {
      const by = cleared.get(id);
      return by !== undefined && by.registrationId !== record.id;
    });
    if (moving.length > 0 && confirmExistingExpiry !== true) {
      return apiError(409, "confirm_existing_expiry_required", undefined, {
        numbers: moving.map((id) => ctx.store.numbers.get(id)?.e164 ?? id),
      });
    }
    const now = ctx.store.now();
    Object.assign(record, { status: "submitted", rejection: null, submittedAt: now, updatedAt: now });
    return json(toRegistration(record));
  });
}

export function registerTextingTestControls(router: Router): void {
  // The carrier's next step for a registration, published like a real one.
  router.post("/__test/texting/registrations/:id/advance", (ctx) => {
    const record = registrations(ctx.store).get(ctx.params.id ?? "");
    if (!record) return apiError(404, "not_found");
    return json(toRegistration(advance(ctx.store, record)));
  });
}
