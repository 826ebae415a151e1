// Shapes of the texting sender registrations (the business and campaign a carrier clears numbers
// for): drafts, registrations, their numbers and state, and the numbers cleared for texting.
// Shared by the front-end and the development back-end.
// Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

export const REGISTRATION_STATUSES = ["draft", "submitted", "in_review", "approved", "rejected"] as const;
export const registrationStatusSchema = z.enum(REGISTRATION_STATUSES);
export type RegistrationStatus = z.infer<typeof registrationStatusSchema>;

export const USE_CASES = ["customer_care", "appointments", "account_notifications", "marketing"] as const;

// The details a carrier reviews. Every field may be empty while the registration is a draft.
export const registrationFieldsSchema = z.object({
  businessName: z.string().max(120),
  taxId: z.string().max(20),
  website: z.string().max(200),
  contactEmail: z.string().max(120),
  useCase: z.enum(USE_CASES).nullable(),
  description: z.string().max(500),
  sampleMessages: z.array(z.string().max(320)).max(5),
  optInDescription: z.string().max(500),
});
export type RegistrationFields = z.infer<typeof registrationFieldsSchema>;

export const registrationSchema = registrationFieldsSchema.extend({
  id: z.string(),
  status: registrationStatusSchema,
  numberIds: z.array(z.string()),
  // The carrier's refusal of one field, when the registration was rejected.
  rejection: z.object({ field: z.string().nullable(), reason: z.string() }).nullable(),
  createdAt: z.string(),
  updatedAt: z.string(),
  submittedAt: z.string().nullable(),
});
export type Registration = z.infer<typeof registrationSchema>;

// GET /provisioning/messaging/registrations
export const registrationsReplySchema = z.object({ items: z.array(registrationSchema) });
// POST /provisioning/messaging/drafts (any fields), PATCH /provisioning/messaging/drafts/{id}
export const draftRequestSchema = registrationFieldsSchema.partial();
// POST /provisioning/messaging/registrations/{id}/assign
export const assignNumbersRequestSchema = z.object({ numberIds: z.array(z.string()).max(50) });
// POST /provisioning/messaging/registrations/{id}/submit. Numbers already cleared by another
// registration move only once the user confirms that the other one ends for them.
export const submitRequestSchema = z.object({ confirmExistingExpiry: z.boolean().optional() });

// GET /provisioning/messaging/cleared-numbers
export const clearedNumberSchema = z.object({ numberId: z.string(), e164: z.string(), registrationId: z.string(), clearedAt: z.string() });
export type ClearedNumber = z.infer<typeof clearedNumberSchema>;
export const clearedNumbersReplySchema = z.object({ items: z.array(clearedNumberSchema) });
