// Shapes of the signed-in session, shared by the front-end and the development back-end.
// Schema files import only zod and other schema files, by relative path.
import { z } from "zod/mini";

export const sessionUserSchema = z.looseObject({
  id: z.string().check(z.minLength(1)),
  tenantId: z.string().check(z.minLength(1)),
  roles: z.array(z.string()),
  email: z.optional(z.string()),
  name: z.optional(z.string()),
});
export type SessionUser = z.infer<typeof sessionUserSchema>;

// What every sign-in path answers (login, sign-up, Google, invitation accept).
export const authSessionSchema = z.object({
  accessToken: z.string().check(z.minLength(1)),
  refreshToken: z.string().check(z.minLength(1)),
  user: sessionUserSchema,
});
export type AuthSession = z.infer<typeof authSessionSchema>;

// The stored form: a string access token and a user are enough to start signed in.
export const storedSessionSchema = z.looseObject({
  accessToken: z.string().check(z.minLength(1)),
  refreshToken: z.optional(z.string()),
  user: sessionUserSchema,
});
export type StoredSession = z.infer<typeof storedSessionSchema>;

export const refreshRequestSchema = z.object({ refreshToken: z.string().check(z.minLength(1)) });
export const refreshReplySchema = z.object({
  accessToken: z.string().check(z.minLength(1)),
  refreshToken: z.string().check(z.minLength(1)),
  user: z.optional(sessionUserSchema),
});

// Error bodies of the web API.
export const apiErrorBodySchema = z.looseObject({ error: z.string(), message: z.optional(z.string()) });
export type ApiErrorBody = z.infer<typeof apiErrorBodySchema>;
