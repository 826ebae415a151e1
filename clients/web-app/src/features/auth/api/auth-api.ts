import type { z } from "zod/mini";
import type { HttpClient } from "@/shared/api/http-client";
import { type AuthSession, authSessionSchema } from "@/contracts/api/session.schemas";
import {
  type GoogleCodeExchange,
  type InvitePreview,
  type LoginRequest,
  type SignupRequest,
  invitePreviewReplySchema,
  okReplySchema,
} from "@/contracts/api/auth.schemas";

// The sign-in paths of the web API. None sends the session's token.

function post<T>(http: HttpClient, path: string, schema: z.core.$ZodType<T>, body: unknown): Promise<T> {
  return http.requestParsed(path, schema, { method: "POST", body, anonymous: true });
}

export const authApi = {
  login: (http: HttpClient, body: LoginRequest): Promise<AuthSession> => post(http, "/auth/login", authSessionSchema, body),
  signup: (http: HttpClient, body: SignupRequest): Promise<AuthSession> => post(http, "/auth/signup", authSessionSchema, body),
  google: (http: HttpClient, body: GoogleCodeExchange): Promise<AuthSession> => post(http, "/auth/google", authSessionSchema, body),
  forgotPassword: (http: HttpClient, email: string) => post(http, "/auth/password/forgot", okReplySchema, { email }),
  resetPassword: (http: HttpClient, token: string, password: string) =>
    post(http, "/auth/password/reset", okReplySchema, { token, password }),
  previewInvite: (http: HttpClient, token: string): Promise<InvitePreview> =>
    post(http, "/auth/invites/preview", invitePreviewReplySchema, { token }),
  acceptInvite: (http: HttpClient, token: string, password?: string): Promise<AuthSession> =>
    post(http, "/auth/invites/accept", authSessionSchema, password ? { token, password } : { token }),
};
