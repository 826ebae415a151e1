// Shapes of connected apps (agent clients a user lets act for them) and their consent requests,
// shared by the front-end and the development back-end. Schema files import only zod and other
// schema files, by relative path.
import { z } from "zod";

export const SCOPES = ["account:read", "calls:read", "contacts:read", "contacts:write", "app:control"] as const;
export const scopeSchema = z.enum(SCOPES);
export type Scope = z.infer<typeof scopeSchema>;

// GET /oauth/requests/{id}: what a client asks for.
export const oauthRequestSchema = z.object({
  id: z.string().min(1),
  clientName: z.string().min(1).max(120),
  clientUri: z.string().nullable(),
  redirectUri: z.string().min(1),
  scopes: z.array(scopeSchema).min(1),
  expiresAt: z.string(),
});
export type OAuthRequest = z.infer<typeof oauthRequestSchema>;

// POST /oauth/requests/{id}/decision
export const oauthDecisionSchema = z.object({
  approve: z.boolean(),
  scopes: z.array(scopeSchema),
});
export type OAuthDecision = z.infer<typeof oauthDecisionSchema>;

/** Where the client's window goes next (its redirect address with a code, or with access_denied). */
export const oauthDecisionReplySchema = z.object({ redirectTo: z.string().min(1), grantId: z.string().nullable() });

export const connectedAppSchema = z.object({
  id: z.string().min(1),
  clientName: z.string(),
  scopes: z.array(scopeSchema),
  grantedAt: z.string(),
  lastUsedAt: z.string().nullable(),
});
export type ConnectedApp = z.infer<typeof connectedAppSchema>;

// GET /v1/me/connected-apps; DELETE /v1/me/connected-apps/{id} revokes one.
export const connectedAppListSchema = z.object({ apps: z.array(connectedAppSchema) });
