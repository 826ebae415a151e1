import { queryOptions, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import type { z } from "zod";
import type { HttpClient } from "@/shared/api/http-client";
import { useHttpClient } from "@/shared/api/http-context";
import {
  type DispositionSet,
  type Menu,
  type Queue,
  type WrapUpForm,
  callcenterSettingsReplySchema,
  dispositionSetReplySchema,
  dispositionSetsReplySchema,
  dispositionTagsReplySchema,
  menuReplySchema,
  menusReplySchema,
  queueReplySchema,
  queuesReplySchema,
  wrapUpFormReplySchema,
  wrapUpFormsReplySchema,
} from "@/contracts/api/callcenter.schemas";
import { useSessionState } from "@/shared/session/session-context";
import { seatsQuery } from "@/shared/seats/seats-query";
import type { Seat } from "@/contracts/api/provisioning.schemas";

// One kind of administration record: its path, and the keys its replies use.
export interface AdminResource<T> {
  name: string;
  path: string;
  listKey: string;
  oneKey: string;
  listSchema: z.ZodType;
  oneSchema: z.ZodType;
  // Only for the type.
  record?: T;
}


const resource = <T>(definition: AdminResource<T>): AdminResource<T> => definition;

export const RESOURCES = {
  queues: resource<Queue>({ name: "queues", path: "/v1/callcenter/queues", listKey: "queues", oneKey: "queue", listSchema: queuesReplySchema, oneSchema: queueReplySchema }),
  menus: resource<Menu>({ name: "menus", path: "/v1/callcenter/menus", listKey: "menus", oneKey: "menu", listSchema: menusReplySchema, oneSchema: menuReplySchema }),
  dispositionSets: resource<DispositionSet>({
    name: "disposition-sets",
    path: "/v1/callcenter/disposition-sets",
    listKey: "dispositionSets",
    oneKey: "dispositionSet",
    listSchema: dispositionSetsReplySchema,
    oneSchema: dispositionSetReplySchema,
  }),
  wrapUpForms: resource<WrapUpForm>({
    name: "wrapup-forms",
    path: "/v1/callcenter/wrapup-forms",
    listKey: "wrapupForms",
    oneKey: "wrapupForm",
    listSchema: wrapUpFormsReplySchema,
    oneSchema: wrapUpFormReplySchema,
  }),
};

// Every key of the call-centre administration starts with ["callcenter-admin", workspaceId].
export const adminKeys = {
  all: (workspaceId: string) => ["callcenter-admin", workspaceId] as const,
  list: (workspaceId: string, resourceName: string) => [...adminKeys.all(workspaceId), resourceName] as const,
  tags: (workspaceId: string) => [...adminKeys.all(workspaceId), "disposition-tags"] as const,
  settings: (workspaceId: string) => [...adminKeys.all(workspaceId), "settings"] as const,
  recordings: (workspaceId: string) => [...adminKeys.all(workspaceId), "recordings"] as const,
  openWrapUps: (workspaceId: string) => [...adminKeys.all(workspaceId), "open-wrap-ups"] as const,
};

function useWorkspaceId(): string {
  return useSessionState().session?.user.tenantId ?? "";
}

// Every record of the kind, retired ones included (the pages filter them).
export function adminListQuery<T>(http: HttpClient, workspaceId: string, resource: AdminResource<T>) {
  return queryOptions({
    queryKey: adminKeys.list(workspaceId, resource.name),
    queryFn: async ({ signal }) => {
      const reply = (await http.requestParsed(`${resource.path}?includeRetired=true`, resource.listSchema, { signal })) as Record<string, T[]>;
      return reply[resource.listKey] ?? [];
    },
    staleTime: 30_000,
  });
}

export function useAdminList<T>(resource: AdminResource<T>) {
  const http = useHttpClient();
  return useQuery(adminListQuery(http, useWorkspaceId(), resource));
}

// Creates (no id) or changes (an id) a record, then reads the list again.
export function useAdminSave<T, I>(resource: AdminResource<T>) {
  const http = useHttpClient();
  const workspaceId = useWorkspaceId();
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: async ({ id, body }: { id?: string; body: I | Record<string, unknown> }) => {
      const path = id ? `${resource.path}/${encodeURIComponent(id)}` : resource.path;
      const reply = (await http.requestParsed(path, resource.oneSchema, { method: id ? "PATCH" : "POST", body })) as Record<string, T>;
      return reply[resource.oneKey] as T;
    },
    onSuccess: () => queryClient.invalidateQueries({ queryKey: adminListQuery(http, workspaceId, resource).queryKey }),
  });
}

// The people with a phone line, for pickers (queue members, menu targets).
function peopleOf(reply: { items: Seat[] }) {
  return reply.items
    .filter((seat) => seat.userId)
    .map((seat) => ({ userId: seat.userId as string, name: seat.userName ?? seat.sipUsername ?? "Unnamed" }));
}

export function usePeople() {
  const http = useHttpClient();
  const workspaceId = useWorkspaceId();
  return useQuery({ ...seatsQuery(http, workspaceId), select: peopleOf });
}

export function tagsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: adminKeys.tags(workspaceId),
    queryFn: async ({ signal }) => (await http.requestParsed("/v1/disposition-tags?includeRetired=true", dispositionTagsReplySchema, { signal })).tags,
    staleTime: 30_000,
  });
}

export function useTags() {
  const http = useHttpClient();
  return useQuery(tagsQuery(http, useWorkspaceId()));
}

export function settingsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: adminKeys.settings(workspaceId),
    queryFn: async ({ signal }) => (await http.requestParsed("/v1/callcenter/settings", callcenterSettingsReplySchema, { signal })).settings,
    staleTime: 60_000,
  });
}

export { useWorkspaceId };
