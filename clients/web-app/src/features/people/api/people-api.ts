import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { membersKeys } from "@/shared/members/members-query";
import { type MemberRole, inviteSchema, invitesReplySchema, memberSchema, membersReplySchema } from "@/contracts/api/members.schemas";

const id = encodeURIComponent;

export function invitesQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: membersKeys.invites(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/v1/members/invites", invitesReplySchema, { signal }),
    staleTime: 15_000,
  });
}

export function inviteMember(http: HttpClient, email: string, role: MemberRole) {
  return http.requestParsed("/v1/members/invites", inviteSchema, { method: "POST", body: { email, roles: [role] } });
}

export function withdrawInvite(http: HttpClient, inviteId: string) {
  return http.request(`/v1/members/invites/${id(inviteId)}`, { method: "DELETE" });
}

export function updateMember(http: HttpClient, userId: string, patch: { name?: string; roles?: MemberRole[]; status?: "active" | "suspended" }) {
  return http.requestParsed(`/v1/members/${id(userId)}`, memberSchema, { method: "PATCH", body: patch });
}

export function removeMember(http: HttpClient, userId: string) {
  return http.request(`/v1/members/${id(userId)}`, { method: "DELETE" });
}

export function giveLine(http: HttpClient, userId: string, numberId: string | null) {
  return http.requestParsed(`/v1/members/${id(userId)}/line`, memberSchema, { method: "POST", body: { numberId } });
}

export function setPrimaryOwner(http: HttpClient, userId: string) {
  return http.requestParsed("/v1/members/primary-owner", membersReplySchema, { method: "PUT", body: { userId } });
}
