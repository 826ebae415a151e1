import {
  type Member,
  inviteRequestSchema,
  inviteSchema,
  invitesReplySchema,
  memberLineRequestSchema,
  memberPatchSchema,
  memberSchema,
  membersReplySchema,
  primaryOwnerRequestSchema,
} from "../../../../clients/web-app/src/contracts/api/members.schemas";
import { extension, iso, requireAdmin } from "../admin/access";
import { assignNumber, ownedNumber } from "./numbers-admin";
import { ReplyError, type RequestContext, type Router, apiError, json, noContent } from "../router";
import type { Store, UserRecord, WorkspaceRecord } from "../store/store";

// People: the workspace's members with their roles, status and lines, invitations, and the
// primary owner (the one owner who can't be removed and who hands the workspace over).

interface MembersData {
  suspended: Set<string>;
  primaryOwner: Map<string, string>;
}

function membersData(ctx: { store: Store }): MembersData {
  return extension(ctx, "admin.members", () => ({ suspended: new Set<string>(), primaryOwner: new Map<string, string>() }));
}

export function primaryOwnerOf(ctx: { store: Store }, workspaceId: string): string | null {
  const data = membersData(ctx);
  const stored = data.primaryOwner.get(workspaceId);
  if (stored && ctx.store.users.get(stored)?.workspaceId === workspaceId) return stored;
  const first = ctx.store.workspaceUsers(workspaceId).find((u) => u.roles.includes("owner"));
  if (first) data.primaryOwner.set(workspaceId, first.id);
  return first?.id ?? null;
}

function toMember(ctx: { store: Store }, user: UserRecord): Member {
  const seat = [...ctx.store.seats.values()].find((s) => s.userId === user.id);
  return memberSchema.parse({
    userId: user.id,
    name: user.name,
    email: user.email,
    roles: user.roles,
    status: membersData(ctx).suspended.has(user.id) ? "suspended" : "active",
    primaryOwner: primaryOwnerOf(ctx, user.workspaceId) === user.id,
    line: seat
      ? {
          seatId: seat.id,
          sipUsername: seat.sipUsername,
          numbers: seat.numberIds.flatMap((id) => {
            const n = ctx.store.numbers.get(id);
            return n ? [{ id: n.id, e164: n.e164 }] : [];
          }),
        }
      : null,
  });
}

function memberOf(ctx: RequestContext, workspace: WorkspaceRecord): UserRecord {
  const user = ctx.store.users.get(ctx.params.id ?? "");
  if (!user || user.workspaceId !== workspace.id) throw new ReplyError(apiError(404, "not_found", "This person isn't a member of the workspace."));
  return user;
}

function inviteReply(ctx: RequestContext, invite: { id?: string; email: string; roles: string[]; invitedAt?: number; invitedBy: string }) {
  return inviteSchema.parse({
    id: invite.id ?? "",
    email: invite.email,
    roles: invite.roles,
    invitedAt: iso(invite.invitedAt ?? 0),
    invitedByName: ctx.store.users.get(invite.invitedBy)?.name ?? null,
  });
}

export function registerMemberRoutes(router: Router): void {
  router.get("/v1/members", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const items = ctx.store.workspaceUsers(workspace.id).map((u) => toMember(ctx, u));
    return json(membersReplySchema.parse({ items }));
  });

  router.get("/v1/members/invites", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const items = [...ctx.store.invites.values()].filter((i) => i.workspaceId === workspace.id && i.id).map((i) => inviteReply(ctx, i));
    return json(invitesReplySchema.parse({ items }));
  });

  router.post("/v1/members/invites", async (ctx) => {
    const { user, workspace } = requireAdmin(ctx);
    const { email, roles } = await ctx.body(inviteRequestSchema);
    const existing = ctx.store.findUserByEmail(email);
    if (existing?.workspaceId === workspace.id) return apiError(409, "already_member", "This person is already a member of the workspace.");
    if (roles.includes("owner") && !user.roles.includes("owner")) return apiError(403, "not_admin", "Only owners can invite owners.");
    for (const [token, invite] of ctx.store.invites) {
      if (invite.workspaceId === workspace.id && invite.email.toLowerCase() === email) ctx.store.invites.delete(token);
    }
    const invite = { workspaceId: workspace.id, email, roles, invitedBy: user.id, id: ctx.store.newId("invite"), invitedAt: ctx.store.now() };
    ctx.store.invites.set(ctx.store.newId("inv"), invite);
    return json(inviteReply(ctx, invite), 201);
  });

  router.delete("/v1/members/invites/:id", (ctx) => {
    const { workspace } = requireAdmin(ctx);
    for (const [token, invite] of ctx.store.invites) {
      if (invite.workspaceId === workspace.id && invite.id === ctx.params.id) {
        ctx.store.invites.delete(token);
        return noContent();
      }
    }
    return apiError(404, "not_found", "This invitation was already accepted or withdrawn.");
  });

  router.put("/v1/members/primary-owner", async (ctx) => {
    const { user, workspace } = requireAdmin(ctx);
    const { userId } = await ctx.body(primaryOwnerRequestSchema);
    if (primaryOwnerOf(ctx, workspace.id) !== user.id) {
      return apiError(403, "not_admin", "Only the primary owner can hand the workspace over.");
    }
    const next = ctx.store.users.get(userId);
    if (!next || next.workspaceId !== workspace.id || membersData(ctx).suspended.has(next.id)) {
      return apiError(404, "not_found", "Choose an active member of the workspace.");
    }
    if (!next.roles.includes("owner")) next.roles = ["owner"];
    membersData(ctx).primaryOwner.set(workspace.id, next.id);
    return json(membersReplySchema.parse({ items: ctx.store.workspaceUsers(workspace.id).map((u) => toMember(ctx, u)) }));
  });

  router.patch("/v1/members/:id", async (ctx) => {
    const { user: caller, workspace } = requireAdmin(ctx);
    const member = memberOf(ctx, workspace);
    const patch = await ctx.body(memberPatchSchema);
    const primary = primaryOwnerOf(ctx, workspace.id) === member.id;
    if (primary && (patch.status === "suspended" || (patch.roles && !patch.roles.includes("owner")))) {
      return apiError(409, "primary_owner", "The primary owner stays an active owner. Hand the workspace over first.");
    }
    if (patch.roles?.includes("owner") && !caller.roles.includes("owner")) return apiError(403, "not_admin", "Only owners can make someone an owner.");
    if (patch.name) member.name = patch.name;
    if (patch.roles) member.roles = [...patch.roles];
    if (patch.status === "suspended") {
      membersData(ctx).suspended.add(member.id);
      ctx.store.endSessions(member.id);
    } else if (patch.status === "active") {
      membersData(ctx).suspended.delete(member.id);
    }
    return json(toMember(ctx, member));
  });

  router.delete("/v1/members/:id", (ctx) => {
    const { user: caller, workspace } = requireAdmin(ctx);
    const member = memberOf(ctx, workspace);
    if (primaryOwnerOf(ctx, workspace.id) === member.id) {
      return apiError(409, "primary_owner", "The primary owner can't be removed. Hand the workspace over first.");
    }
    if (member.id === caller.id) return apiError(409, "invalid_request", "You can't remove yourself.");
    for (const number of ctx.store.numbers.values()) if (number.assignedUserId === member.id) assignNumber(ctx.store, number, null);
    for (const [id, seat] of ctx.store.seats) if (seat.userId === member.id) ctx.store.seats.delete(id);
    ctx.store.endSessions(member.id);
    ctx.store.users.delete(member.id);
    return noContent();
  });

  router.post("/v1/members/:id/line", async (ctx) => {
    const { workspace } = requireAdmin(ctx);
    const member = memberOf(ctx, workspace);
    const { numberId } = await ctx.body(memberLineRequestSchema);
    const number = numberId === null ? null : ownedNumber(ctx, workspace.id, numberId);
    let seat = [...ctx.store.seats.values()].find((s) => s.userId === member.id);
    if (!seat) {
      const base = (member.email.split("@")[0] ?? "member").replace(/[^a-z0-9]/gi, "").toLowerCase() || "member";
      seat = { id: ctx.store.newId("seat"), workspaceId: workspace.id, userId: member.id, lineId: ctx.store.newId("line"), sipUsername: `${base}${ctx.store.newId("").slice(1, 7)}`, numberIds: [], outboundNumberId: null };
      ctx.store.seats.set(seat.id, seat);
    }
    if (number) assignNumber(ctx.store, number, member.id);
    return json(toMember(ctx, member), 201);
  });
}

export function registerMemberTestControls(router: Router): void {
  // The token of the last invitation mailed to the address (the mail's link).
  router.get("/__test/member-invites", (ctx) => {
    const email = (ctx.url.searchParams.get("email") ?? "").toLowerCase();
    const tokens = [...ctx.store.invites.entries()].filter(([, i]) => i.email.toLowerCase() === email);
    const last = tokens[tokens.length - 1];
    return last ? json({ token: last[0] }) : apiError(404, "not_found");
  });
}

