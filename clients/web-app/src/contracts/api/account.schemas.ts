// Shapes of the signed-in user's own account paths, shared by the front-end and the development
// back-end. Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

export const profileSchema = z.object({
  id: z.string().min(1),
  tenantId: z.string().min(1),
  email: z.string(),
  name: z.string(),
  jobTitle: z.string().nullable(),
  roles: z.array(z.string()),
});

export const emailChangeSchema = z.object({
  /** The address waiting to be confirmed with the code sent to it. */
  email: z.string(),
  expiresAt: z.string(),
});
export type EmailChange = z.infer<typeof emailChangeSchema>;

// GET and PATCH /v1/me
export const meSchema = z.object({
  user: profileSchema,
  workspace: z.object({ id: z.string(), name: z.string() }),
  emailChange: emailChangeSchema.nullable(),
});
export type Me = z.infer<typeof meSchema>;

export const updateProfileSchema = z.object({
  name: z.string().trim().min(1).max(120).optional(),
  jobTitle: z.string().trim().max(120).nullable().optional(),
});
export type UpdateProfile = z.input<typeof updateProfileSchema>;

// POST /v1/me/email-change (needs a recent password confirmation: 401 "recent_authentication_required")
export const startEmailChangeSchema = z.object({ email: z.string().trim().min(3).max(320) });
// POST /v1/me/email-change/verify: the code from the message sent to the new address.
export const verifyEmailChangeSchema = z.object({ code: z.string().trim().regex(/^\d{6}$/, "six digits") });
