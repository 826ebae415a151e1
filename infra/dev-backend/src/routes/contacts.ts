import { z } from "zod";
import {
  type Contact,
  type Organization,
  addNoteSchema,
  addPhoneNumberSchema,
  activitySchema,
  contactDetailSchema,
  contactListSchema,
  contactSchema,
  createContactSchema,
  createOrganizationSchema,
  linkOrganizationSchema,
  organizationListSchema,
  organizationSchema,
  updateContactSchema,
  updateOrganizationSchema,
} from "../../../../clients/web-app/src/contracts/api/contacts.schemas";
import { type RequestContext, type Router, apiError, json, noContent } from "../router";
import type { ContactRecord, OrganizationRecord, PhoneNumberRecord, Store } from "../store/store";
import { contactActivity, noteActivity } from "./contact-activity";

const listQuerySchema = z.object({
  q: z.string().trim().max(200).optional(),
  organizationId: z.string().min(1).optional(),
  phone: z.string().trim().min(1).max(40).optional(),
  limit: z.coerce.number().int().min(1).max(100).default(50),
  cursor: z.string().min(1).optional(),
});

// Lists are ordered by name, then id; the cursor is the last row's key.
const cursorSchema = z.tuple([z.string(), z.string()]);

function encodeCursor(name: string, id: string): string {
  return Buffer.from(JSON.stringify([name.toLowerCase(), id])).toString("base64url");
}

function decodeCursor(cursor: string): [string, string] | null {
  try {
    const parsed = cursorSchema.safeParse(JSON.parse(Buffer.from(cursor, "base64url").toString("utf8")));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

function byName(a: { name: string; id: string }, b: { name: string; id: string }): number {
  const an = a.name.toLowerCase();
  const bn = b.name.toLowerCase();
  if (an !== bn) return an < bn ? -1 : 1;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

function page<T extends { name: string; id: string }>(rows: T[], limit: number, cursor: string | undefined): { rows: T[]; nextCursor: string | null } | null {
  rows.sort(byName);
  let start = 0;
  if (cursor) {
    const after = decodeCursor(cursor);
    if (!after) return null;
    const [name, id] = after;
    start = rows.findIndex((r) => {
      const n = r.name.toLowerCase();
      return n > name || (n === name && r.id > id);
    });
    if (start < 0) start = rows.length;
  }
  const slice = rows.slice(start, start + limit);
  const last = slice[slice.length - 1];
  return { rows: slice, nextCursor: start + limit < rows.length && last ? encodeCursor(last.name, last.id) : null };
}

/** The number a caller-id or a typed text stands for, in E.164 when it can be read as one. */
export function lookupNumber(text: string): string | null {
  const trimmed = text.trim();
  const plus = trimmed.startsWith("+");
  const digits = trimmed.replace(/\D/g, "");
  if (digits.length < 7 || digits.length > 15) return null;
  if (plus) return `+${digits}`;
  if (digits.length === 10) return `+1${digits}`;
  if (digits.length === 11 && digits.startsWith("1")) return `+${digits}`;
  return `+${digits}`;
}

export function toContact(store: Store, record: ContactRecord): Contact {
  return contactSchema.parse({
    id: record.id,
    name: record.name,
    email: record.email,
    notes: record.notes,
    phoneNumbers: record.phoneNumbers.map((n) => ({ ...n })),
    organizations: record.organizations
      .map((link) => {
        const org = store.organizations.get(link.organizationId);
        return org ? { organizationId: org.id, name: org.name, role: link.role } : null;
      })
      .filter((link) => link !== null),
    createdAt: record.createdAt,
    updatedAt: record.updatedAt,
  });
}

function toOrganization(store: Store, record: OrganizationRecord): Organization {
  let contactCount = 0;
  for (const contact of store.contacts.values()) {
    if (contact.workspaceId === record.workspaceId && contact.organizations.some((l) => l.organizationId === record.id)) contactCount++;
  }
  return organizationSchema.parse({
    id: record.id,
    name: record.name,
    domain: record.domain,
    phoneNumbers: record.phoneNumbers.map((n) => ({ ...n })),
    contactCount,
    createdAt: record.createdAt,
    updatedAt: record.updatedAt,
  });
}

/** The workspace's contact that has this number, if any. */
export function contactWithNumber(store: Store, workspaceId: string, e164: string): ContactRecord | null {
  for (const contact of store.contacts.values()) {
    if (contact.workspaceId === workspaceId && contact.phoneNumbers.some((n) => n.e164 === e164)) return contact;
  }
  return null;
}

function numberOwned(e164: string, contactId: string) {
  return apiError(409, "phone_number_already_owned", undefined, { phoneNumber: e164, contactId });
}

function contactOf(ctx: RequestContext, workspaceId: string): ContactRecord | Response {
  const contact = ctx.store.contacts.get(ctx.params.id ?? "");
  if (!contact || contact.workspaceId !== workspaceId) return apiError(404, "not_found", "This contact doesn't exist.");
  return contact;
}

function organizationOf(ctx: RequestContext, workspaceId: string, id = ctx.params.id ?? ""): OrganizationRecord | Response {
  const org = ctx.store.organizations.get(id);
  if (!org || org.workspaceId !== workspaceId) return apiError(404, "not_found", "This organization doesn't exist.");
  return org;
}

function matchesQuery(store: Store, contact: ContactRecord, q: string): boolean {
  const lowered = q.toLowerCase();
  if (contact.name.toLowerCase().includes(lowered)) return true;
  if (contact.email?.toLowerCase().includes(lowered)) return true;
  const digits = q.replace(/\D/g, "");
  if (digits.length >= 3 && contact.phoneNumbers.some((n) => n.e164.includes(digits))) return true;
  return contact.organizations.some((l) => store.organizations.get(l.organizationId)?.name.toLowerCase().includes(lowered));
}

export function registerContactRoutes(router: Router): void {
  router.get("/v1/contacts", (ctx) => {
    const { workspace } = ctx.auth();
    const query = listQuerySchema.safeParse(Object.fromEntries(ctx.url.searchParams));
    if (!query.success) return apiError(400, "invalid_query", z.prettifyError(query.error));
    const { q, organizationId, phone, limit, cursor } = query.data;
    let rows = [...ctx.store.contacts.values()].filter((c) => c.workspaceId === workspace.id);
    if (phone !== undefined) {
      const e164 = lookupNumber(phone);
      rows = e164 ? rows.filter((c) => c.phoneNumbers.some((n) => n.e164 === e164)) : [];
    }
    if (organizationId) rows = rows.filter((c) => c.organizations.some((l) => l.organizationId === organizationId));
    if (q) rows = rows.filter((c) => matchesQuery(ctx.store, c, q));
    const result = page(rows, limit, cursor);
    if (!result) return apiError(400, "invalid_query", "The cursor is not valid.");
    return json(contactListSchema.parse({ items: result.rows.map((c) => toContact(ctx.store, c)), nextCursor: result.nextCursor }));
  });

  router.post("/v1/contacts", async (ctx) => {
    const { workspace } = ctx.auth();
    const body = await ctx.body(createContactSchema);
    const seen = new Set<string>();
    for (const number of body.phoneNumbers) {
      if (seen.has(number.e164)) return apiError(400, "invalid_body", `${number.e164} is listed twice.`);
      seen.add(number.e164);
      const owner = contactWithNumber(ctx.store, workspace.id, number.e164);
      if (owner) return numberOwned(number.e164, owner.id);
    }
    for (const id of body.organizationIds) {
      const org = organizationOf(ctx, workspace.id, id);
      if (org instanceof Response) return org;
    }
    const now = new Date(ctx.store.now()).toISOString();
    const record: ContactRecord = {
      id: ctx.store.newId("ct"),
      workspaceId: workspace.id,
      name: body.name,
      email: body.email ?? null,
      notes: body.notes ?? null,
      phoneNumbers: body.phoneNumbers.map((n) => ({ id: ctx.store.newId("pn"), e164: n.e164, label: n.label })),
      organizations: [...new Set(body.organizationIds)].map((organizationId) => ({ organizationId, role: null })),
      createdAt: now,
      updatedAt: now,
    };
    ctx.store.contacts.set(record.id, record);
    return json(toContact(ctx.store, record), 201);
  });

  router.get("/v1/contacts/:id", (ctx) => {
    const { user, workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    const activity = contactActivity(ctx.store, contact, user);
    return json(contactDetailSchema.parse({ contact: toContact(ctx.store, contact), activity }));
  });

  router.patch("/v1/contacts/:id", async (ctx) => {
    const { workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    const body = await ctx.body(updateContactSchema);
    if (body.name !== undefined) contact.name = body.name;
    if (body.email !== undefined) contact.email = body.email;
    if (body.notes !== undefined) contact.notes = body.notes;
    contact.updatedAt = new Date(ctx.store.now()).toISOString();
    return json(toContact(ctx.store, contact));
  });

  router.delete("/v1/contacts/:id", (ctx) => {
    const { workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    ctx.store.contacts.delete(contact.id);
    for (const [id, note] of ctx.store.contactNotes) if (note.contactId === contact.id) ctx.store.contactNotes.delete(id);
    for (const session of ctx.store.callSessions.values()) if (session.contactId === contact.id) session.contactId = null;
    return noContent();
  });

  router.post("/v1/contacts/:id/activity", async (ctx) => {
    const { user, workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    const { note } = await ctx.body(addNoteSchema);
    const record = { id: ctx.store.newId("note"), contactId: contact.id, authorId: user.id, text: note, at: new Date(ctx.store.now()).toISOString() };
    ctx.store.contactNotes.set(record.id, record);
    return json(activitySchema.parse(noteActivity(ctx.store, record)), 201);
  });

  router.post("/v1/contacts/:id/phone-numbers", async (ctx) => {
    const { workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    const body = await ctx.body(addPhoneNumberSchema);
    const own = contact.phoneNumbers.find((n) => n.e164 === body.e164);
    if (own) return json({ ...own });
    const owner = contactWithNumber(ctx.store, workspace.id, body.e164);
    if (owner) return numberOwned(body.e164, owner.id);
    const number: PhoneNumberRecord = { id: ctx.store.newId("pn"), e164: body.e164, label: body.label };
    contact.phoneNumbers.push(number);
    contact.updatedAt = new Date(ctx.store.now()).toISOString();
    return json({ ...number }, 201);
  });

  router.delete("/v1/contacts/:id/phone-numbers/:numberId", (ctx) => {
    const { workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    const index = contact.phoneNumbers.findIndex((n) => n.id === ctx.params.numberId);
    if (index < 0) return apiError(404, "not_found", "This number isn't on the contact.");
    contact.phoneNumbers.splice(index, 1);
    contact.updatedAt = new Date(ctx.store.now()).toISOString();
    return noContent();
  });

  router.post("/v1/contacts/:id/organizations", async (ctx) => {
    const { workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    const body = await ctx.body(linkOrganizationSchema);
    const org = organizationOf(ctx, workspace.id, body.organizationId);
    if (org instanceof Response) return org;
    const link = contact.organizations.find((l) => l.organizationId === org.id);
    if (link) link.role = body.role ?? link.role;
    else contact.organizations.push({ organizationId: org.id, role: body.role ?? null });
    contact.updatedAt = new Date(ctx.store.now()).toISOString();
    return json(toContact(ctx.store, contact), link ? 200 : 201);
  });

  router.delete("/v1/contacts/:id/organizations/:organizationId", (ctx) => {
    const { workspace } = ctx.auth();
    const contact = contactOf(ctx, workspace.id);
    if (contact instanceof Response) return contact;
    const before = contact.organizations.length;
    contact.organizations = contact.organizations.filter((l) => l.organizationId !== ctx.params.organizationId);
    if (contact.organizations.length === before) return apiError(404, "not_found", "The contact isn't linked to this organization.");
    contact.updatedAt = new Date(ctx.store.now()).toISOString();
    return noContent();
  });

  router.get("/v1/organizations", (ctx) => {
    const { workspace } = ctx.auth();
    const query = listQuerySchema.safeParse(Object.fromEntries(ctx.url.searchParams));
    if (!query.success) return apiError(400, "invalid_query", z.prettifyError(query.error));
    const { q, limit, cursor } = query.data;
    let rows = [...ctx.store.organizations.values()].filter((o) => o.workspaceId === workspace.id);
    if (q) {
      const lowered = q.toLowerCase();
      rows = rows.filter((o) => o.name.toLowerCase().includes(lowered) || o.domain?.toLowerCase().includes(lowered));
    }
    const result = page(rows, limit, cursor);
    if (!result) return apiError(400, "invalid_query", "The cursor is not valid.");
    return json(organizationListSchema.parse({ items: result.rows.map((o) => toOrganization(ctx.store, o)), nextCursor: result.nextCursor }));
  });

  router.post("/v1/organizations", async (ctx) => {
    const { workspace } = ctx.auth();
    const body = await ctx.body(createOrganizationSchema);
    const now = new Date(ctx.store.now()).toISOString();
    const record: OrganizationRecord = {
      id: ctx.store.newId("org"),
      workspaceId: workspace.id,
      name: body.name,
      domain: body.domain ?? null,
      phoneNumbers: body.phoneNumbers.map((n) => ({ id: ctx.store.newId("pn"), e164: n.e164, label: n.label })),
      createdAt: now,
      updatedAt: now,
    };
    ctx.store.organizations.set(record.id, record);
    return json(toOrganization(ctx.store, record), 201);
  });

  router.get("/v1/organizations/:id", (ctx) => {
    const { workspace } = ctx.auth();
    const org = organizationOf(ctx, workspace.id);
    if (org instanceof Response) return org;
    return json(toOrganization(ctx.store, org));
  });

  router.patch("/v1/organizations/:id", async (ctx) => {
    const { workspace } = ctx.auth();
    const org = organizationOf(ctx, workspace.id);
    if (org instanceof Response) return org;
    const body = await ctx.body(updateOrganizationSchema);
    if (body.name !== undefined) org.name = body.name;
    if (body.domain !== undefined) org.domain = body.domain;
    org.updatedAt = new Date(ctx.store.now()).toISOString();
    return json(toOrganization(ctx.store, org));
  });

  router.delete("/v1/organizations/:id", (ctx) => {
    const { workspace } = ctx.auth();
    const org = organizationOf(ctx, workspace.id);
    if (org instanceof Response) return org;
    ctx.store.organizations.delete(org.id);
    for (const contact of ctx.store.contacts.values()) {
      if (contact.workspaceId === workspace.id) contact.organizations = contact.organizations.filter((l) => l.organizationId !== org.id);
    }
    return noContent();
  });

  router.post("/v1/organizations/:id/phone-numbers", async (ctx) => {
    const { workspace } = ctx.auth();
    const org = organizationOf(ctx, workspace.id);
    if (org instanceof Response) return org;
    const body = await ctx.body(addPhoneNumberSchema);
    const existing = org.phoneNumbers.find((n) => n.e164 === body.e164);
    if (existing) return json({ ...existing });
    const number: PhoneNumberRecord = { id: ctx.store.newId("pn"), e164: body.e164, label: body.label };
    org.phoneNumbers.push(number);
    org.updatedAt = new Date(ctx.store.now()).toISOString();
    return json({ ...number }, 201);
  });

  router.delete("/v1/organizations/:id/phone-numbers/:numberId", (ctx) => {
    const { workspace } = ctx.auth();
    const org = organizationOf(ctx, workspace.id);
    if (org instanceof Response) return org;
    const index = org.phoneNumbers.findIndex((n) => n.id === ctx.params.numberId);
    if (index < 0) return apiError(404, "not_found", "This number isn't on the organization.");
    org.phoneNumbers.splice(index, 1);
    org.updatedAt = new Date(ctx.store.now()).toISOString();
    return noContent();
  });
}
