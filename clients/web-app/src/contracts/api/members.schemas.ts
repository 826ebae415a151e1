// Shapes of the workspace's member paths (People): members, their roles and lines, invitations
// and the primary owner. Shared by the front-end and the development back-end.
// Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

export const MEMBER_ROLES = ["owner", "admin", "supervisor", "agent"] as const;
export const memberRoleSchema = z.enum(MEMBER_ROLES);
export type MemberRole = z.infer<typeof memberRoleSchema>;

export const memberLineSchema = z.object({
  seatId: z.string(),
  sipUsername: z.string(),
  numbers: z.array(z.object({ id: z.string(), e164: z.string() })),
});
export type MemberLine = z.infer<typeof memberLineSchema>;

export const memberSchema = z.object({
  userId: z.string(),
  name: z.string(),
  email: z.string(),
  roles: z.array(z.string()),
  status: z.enum(["active", "suspended"]),
  primaryOwner: z.boolean(),
  line: memberLineSchema.nullable(),
});
export type Member = z.infer<typeof memberSchema>;

// GET /v1/members
export const membersReplySchema = z.object({ items: z.array(memberSchema) });

// PATCH /v1/members/{userId}
export const memberPatchSchema = z
  .object({
    name: z.string().trim().min(1).max(80),
    roles: z.array(memberRoleSchema).min(1).max(1),
    status: z.enum(["active", "suspended"]),
  })
  .partial();

// POST /v1/members/{userId}/line: a line for the member, with one of the workspace's numbers
// (null: the line gets none yet).
export const memberLineRequestSchema = z.object({ numberId: z.string().nullable() });

export const inviteSchema = z.object({
  id: z.string(),
  email: z.string(),
  roles: z.array(z.string()),
  invitedAt: z.string(),
  invitedByName: z.string().nullable(),
});
export type Invite = z.infer<typeof inviteSchema>;

// GET /v1/members/invites
export const invitesReplySchema = z.object({ items: z.array(inviteSchema) });
// POST /v1/members/invites
export const inviteRequestSchema = z.object({
  email: z.string().trim().toLowerCase().regex(/^[^\s@]+@[^\s@]+\.[^\s@]+$/),
  roles: z.array(memberRoleSchema).min(1).max(1),
});

// PUT /v1/members/primary-owner
export const primaryOwnerRequestSchema = z.object({ userId: z.string().min(1) });
