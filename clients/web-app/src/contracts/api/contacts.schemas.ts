// Shapes of the contacts and organisations paths, shared by the front-end and the development
// back-end. Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

// E.164: a "+" and 7 to 15 digits, the first not 0.
export const e164Schema = z.string().regex(/^\+[1-9][0-9]{6,14}$/, "not an E.164 number");

export const PHONE_LABELS = ["mobile", "work", "home", "main", "other"] as const;
export const phoneLabelSchema = z.enum(PHONE_LABELS);
export type PhoneLabel = z.infer<typeof phoneLabelSchema>;

export const phoneNumberSchema = z.object({
  id: z.string().min(1),
  e164: e164Schema,
  label: phoneLabelSchema,
});
export type PhoneNumber = z.infer<typeof phoneNumberSchema>;

/** A contact's link to an organisation, with the organisation's name for display. */
export const organizationLinkSchema = z.object({
  organizationId: z.string().min(1),
  name: z.string(),
  role: z.string().nullable(),
});
export type OrganizationLink = z.infer<typeof organizationLinkSchema>;

export const contactSchema = z.object({
  id: z.string().min(1),
  name: z.string().min(1),
  email: z.string().nullable(),
  notes: z.string().nullable(),
  phoneNumbers: z.array(phoneNumberSchema),
  organizations: z.array(organizationLinkSchema),
  createdAt: z.string(),
  updatedAt: z.string(),
});
export type Contact = z.infer<typeof contactSchema>;

// GET /v1/contacts (q, organizationId, phone, limit, cursor)
export const contactListSchema = z.object({
  items: z.array(contactSchema),
  nextCursor: z.string().nullable(),
});
export type ContactList = z.infer<typeof contactListSchema>;

export const ACTIVITY_KINDS = ["call", "message", "note"] as const;

/** One line of a contact's history: a call, a text message or a note someone wrote. */
export const activitySchema = z.object({
  id: z.string().min(1),
  kind: z.enum(ACTIVITY_KINDS),
  at: z.string(),
  direction: z.enum(["inbound", "outbound"]).nullable(),
  /** The call's outcome ("answered", "missed", "voicemail"), the message's body, or the note. */
  summary: z.string(),
  durationSeconds: z.number().int().min(0).nullable(),
  callSessionId: z.string().nullable(),
  conversationId: z.string().nullable(),
  author: z.object({ id: z.string(), name: z.string() }).nullable(),
});
export type Activity = z.infer<typeof activitySchema>;

// GET /v1/contacts/{id}
export const contactDetailSchema = z.object({
  contact: contactSchema,
  activity: z.array(activitySchema),
});
export type ContactDetail = z.infer<typeof contactDetailSchema>;

const name = z.string().trim().min(1).max(200);
const email = z.string().trim().max(320).email().nullable();
const notes = z.string().max(4000).nullable();

export const newPhoneNumberSchema = z.object({ e164: e164Schema, label: phoneLabelSchema.default("mobile") });
export type NewPhoneNumber = z.input<typeof newPhoneNumberSchema>;

// POST /v1/contacts
export const createContactSchema = z.object({
  name,
  email: email.optional(),
  notes: notes.optional(),
  phoneNumbers: z.array(newPhoneNumberSchema).max(20).default([]),
  organizationIds: z.array(z.string().min(1)).max(20).default([]),
});
export type CreateContact = z.input<typeof createContactSchema>;

// PATCH /v1/contacts/{id}: the fields given change.
export const updateContactSchema = z.object({ name: name.optional(), email: email.optional(), notes: notes.optional() });
export type UpdateContact = z.input<typeof updateContactSchema>;

// POST /v1/contacts/{id}/phone-numbers (also for organisations) answers the new number.
export const addPhoneNumberSchema = newPhoneNumberSchema;

// POST /v1/contacts/{id}/organizations
export const linkOrganizationSchema = z.object({
  organizationId: z.string().min(1),
  role: z.string().trim().max(120).nullable().optional(),
});

// POST /v1/contacts/{id}/activity: a note in the contact's history; answers the entry.
export const addNoteSchema = z.object({ note: z.string().trim().min(1).max(4000) });

// 409 "phone_number_already_owned": the number and the contact that has it.
export const phoneNumberOwnedSchema = z.object({
  error: z.literal("phone_number_already_owned"),
  phoneNumber: z.string(),
  contactId: z.string(),
});

export const organizationSchema = z.object({
  id: z.string().min(1),
  name: z.string().min(1),
  domain: z.string().nullable(),
  phoneNumbers: z.array(phoneNumberSchema),
  contactCount: z.number().int().min(0),
  createdAt: z.string(),
  updatedAt: z.string(),
});
export type Organization = z.infer<typeof organizationSchema>;

// GET /v1/organizations (q, limit, cursor)
export const organizationListSchema = z.object({
  items: z.array(organizationSchema),
  nextCursor: z.string().nullable(),
});
export type OrganizationList = z.infer<typeof organizationListSchema>;

const domain = z
  .string()
  .trim()
  .max(253)
  .regex(/^[a-z0-9-]+(\.[a-z0-9-]+)+$/i, "not a domain name")
  .nullable();

// POST /v1/organizations
export const createOrganizationSchema = z.object({
  name,
  domain: domain.optional(),
  phoneNumbers: z.array(newPhoneNumberSchema).max(20).default([]),
});
export type CreateOrganization = z.input<typeof createOrganizationSchema>;

// PATCH /v1/organizations/{id}
export const updateOrganizationSchema = z.object({ name: name.optional(), domain: domain.optional() });
export type UpdateOrganization = z.input<typeof updateOrganizationSchema>;
