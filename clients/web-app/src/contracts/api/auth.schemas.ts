// Sign-in requests and replies, shared with the development back-end. Every sign-in path answers
// an AuthSession (./session.schemas).
import { z } from "zod";

export const loginRequestSchema = z.object({ email: z.string().min(1), password: z.string().min(1) });
export type LoginRequest = z.infer<typeof loginRequestSchema>;

export const signupRequestSchema = z.object({
  email: z.string().min(1),
  password: z.string().min(8),
  organizationName: z.string().trim().min(1).max(120),
});
export type SignupRequest = z.infer<typeof signupRequestSchema>;

// The desktop program's code exchange (PKCE on a loopback redirect), or a browser's Google credential.
export const googleCodeExchangeSchema = z.object({
  code: z.string().min(1),
  codeVerifier: z.string().min(1),
  redirectUri: z.string().min(1),
  nonce: z.string().min(1),
});
export const googleCredentialSchema = z.object({ credential: z.string().min(1) });
export const googleRequestSchema = z.union([googleCodeExchangeSchema, googleCredentialSchema]);
export type GoogleCodeExchange = z.infer<typeof googleCodeExchangeSchema>;

export const reauthenticateRequestSchema = z.object({ password: z.string().min(1) });

export const passwordForgotRequestSchema = z.object({ email: z.string().min(1) });
export const passwordResetRequestSchema = z.object({ token: z.string().min(1), password: z.string().min(8) });
export const okReplySchema = z.object({ ok: z.literal(true) });

export const invitePreviewRequestSchema = z.object({ token: z.string().min(1) });
export const invitePreviewReplySchema = z.object({
  email: z.string(),
  workspaceName: z.string(),
  roles: z.array(z.string()),
  invitedByName: z.string().nullable(),
  // An invitee who already has an account accepts without choosing a password.
  existingAccount: z.boolean(),
});
export type InvitePreview = z.infer<typeof invitePreviewReplySchema>;

export const inviteAcceptRequestSchema = z.object({
  token: z.string().min(1),
  password: z.string().min(8).optional(),
});
