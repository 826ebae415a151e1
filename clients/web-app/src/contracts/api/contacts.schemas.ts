// Shapes of the contacts and organisations paths, shared by the front-end and the development
// back-end. Schema files import only zod and other schema files, by relative path.
import { z } from "zod/mini";

// E.164: a "+" and 7 to 15 digits, the first not 0.
export const e164Schema = z.string().check(z.regex(/^\+[1-9][0-9]{6,14}$/, "not an E.164 number"));

export const PHONE_LABELS = ["mobile", "work", "home", "main", "other"] as const;
export const phoneLabelSchema = z.enum(PHONE_LABELS);
export type PhoneLabel = z.infer<typeof phoneLabelSchema>;

export const phoneNumberSchema = z.object({
  id: z.string().check(z.minLength(1)),
  e164: e164Schema,
  label: phoneLabelSchema,
});
export type PhoneNumber = z.infer<typeof phoneNumberSchema>;

/** A contact's link to an organisation, with the organisation's name for display. */
export const organizationLinkSchema = z.object({
  organizationId: z.string().check(z.minLength(1)),
  name: z.string(),
  role: z.nullable(z.string()),
});
export type OrganizationLink = z.infer<typeof organizationLinkSchema>;

export const contactSchema = z.object({
  id: z.string().check(z.minLength(1)),
  name: z.string().check(z.minLength(1)),
  email: z.nullable(z.string()),
  notes: z.nullable(z.string()),
  phoneNumbers: z.array(phoneNumberSchema),
  organizations: z.array(organizationLinkSchema),
  createdAt: z.string(),
  updatedAt: z.string(),
});
export type Contact = z.infer<typeof contactSchema>;

// GET /v1/contacts (q, organizationId, phone, limit, cursor)
export const contactListSchema = z.object({
  items: z.array(contactSchema),
  nextCursor: z.nullable(z.string()),
});
export type ContactList = z.infer<typeof contactListSchema>;

export const ACTIVITY_KINDS = ["call", "message", "note"] as const;

/** One line of a contact's history: a call, a text message or a note someone wrote. */
export const activitySchema = z.object({
  id: z.string().check(z.minLength(1)),
  kind: z.enum(ACTIVITY_KINDS),
  at: z.string(),
  direction: z.nullable(z.enum(["inbound", "outbound"])),
  /** The call's outcome ("answered", "missed", "voicemail"), the message's body, or the note. */
  summary: z.string(),
  durationSeconds: z.nullable(z.int().check(z.gte(0))),
  callSessionId: z.nullable(z.string()),
  conversationId: z.nullable(z.string()),
  author: z.nullable(z.object({ id: z.string(), name: z.string() })),
});
export type Activity = z.infer<typeof activitySchema>;

// GET /v1/contacts/{id}
export const contactDetailSchema = z.object({
  contact: contactSchema,
  activity: z.array(activitySchema),
});
export type ContactDetail = z.infer<typeof contactDetailSchema>;

const name = z.string().check(z.trim(), z.minLength(1), z.maxLength(200));
const email = z.nullable(z.string().check(z.trim(), z.maxLength(320), z.email()));
const notes = z.nullable(z.string().check(z.maxLength(4000)));

export const newPhoneNumberSchema = z.object({ e164: e164Schema, label: z._default(phoneLabelSchema, "mobile") });
export type NewPhoneNumber = z.input<typeof newPhoneNumberSchema>;

// POST /v1/contacts
export const createContactSchema = z.object({
  name,
  email: z.optional(email),
  notes: z.optional(notes),
  phoneNumbers: z._default(z.array(newPhoneNumberSchema).check(z.maxLength(20)), []),
  organizationIds: z._default(z.array(z.string().check(z.minLength(1))).check(z.maxLength(20)), []),
});
export type CreateContact = z.input<typeof createContactSchema>;

// PATCH /v1/contacts/{id}: the fields given change.
export const updateContactSchema = z.object({ name: z.optional(name), email: z.optional(email), notes: z.optional(notes) });
export type UpdateContact = z.input<typeof updateContactSchema>;

// POST /v1/contacts/{id}/phone-numbers (also for organisations) answers the new number.
export const addPhoneNumberSchema = newPhoneNumberSchema;

// POST /v1/contacts/{id}/organizations
export const linkOrganizationSchema = z.object({
  organizationId: z.string().check(z.minLength(1)),
  role: z.optional(z.nullable(z.string().check(z.trim(), z.maxLength(120)))),
});

// POST /v1/contacts/{id}/activity: a note in the contact's history; answers the entry.
export const addNoteSchema = z.object({ note: z.string().check(z.trim(), z.minLength(1), z.maxLength(4000)) });

// 409 "phone_number_already_owned": the number and the contact that has it.
export const phoneNumberOwnedSchema = z.object({
  error: z.literal("phone_number_already_owned"),
  phoneNumber: z.string(),
  contactId: z.string(),
});

export const organizationSchema = z.object({
  id: z.string().check(z.minLength(1)),
  name: z.string().check(z.minLength(1)),
  domain: z.nullable(z.string()),
  phoneNumbers: z.array(phoneNumberSchema),
  contactCount: z.int().check(z.gte(0)),
  createdAt: z.string(),
  updatedAt: z.string(),
});
export type Organization = z.infer<typeof organizationSchema>;

// GET /v1/organizations (q, limit, cursor)
export const organizationListSchema = z.object({
  items: z.array(organizationSchema),
  nextCursor: z.nullable(z.string()),
});
export type OrganizationList = z.infer<typeof organizationListSchema>;

const domain = z.nullable(z.string().check(z.trim(), z.maxLength(253), z.regex(/^[a-z0-9-]+(\.[a-z0-9-]+)+$/i, "not a domain name")));

// POST /v1/organizations
export const createOrganizationSchema = z.object({
  name,
  domain: z.optional(domain),
  phoneNumbers: z._default(z.array(newPhoneNumberSchema).check(z.maxLength(20)), []),
});
export type CreateOrganization = z.input<typeof createOrganizationSchema>;

// PATCH /v1/organizations/{id}
export const updateOrganizationSchema = z.object({ name: z.optional(name), domain: z.optional(domain) });
export type UpdateOrganization = z.input<typeof updateOrganizationSchema>;
