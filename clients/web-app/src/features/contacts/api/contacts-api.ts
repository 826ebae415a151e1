import { infiniteQueryOptions, queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import {
  type CreateContact,
  type CreateOrganization,
  type NewPhoneNumber,
  type UpdateContact,
  type UpdateOrganization,
  activitySchema,
  contactDetailSchema,
  contactListSchema,
  contactSchema,
  organizationListSchema,
  organizationSchema,
  phoneNumberSchema,
} from "@/contracts/api/contacts.schemas";
import { contactKeys } from "@/shared/contacts/contact-keys";

export const PAGE_SIZE = 50;
const FRESH_MS = 30_000;

function search(params: Record<string, string | null | undefined>): string {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) if (value) query.set(key, value);
  const text = query.toString();
  return text ? `?${text}` : "";
}

const id = (value: string) => encodeURIComponent(value);

// GET /v1/contacts (q, organizationId, limit, cursor), a page at a time.
export function contactListQuery(http: HttpClient, workspaceId: string, q: string, organizationId: string | null = null) {
  return infiniteQueryOptions({
    queryKey: contactKeys.list(workspaceId, q, organizationId),
    queryFn: ({ signal, pageParam }) =>
      http.requestParsed(
        `/v1/contacts${search({ q, organizationId, limit: String(PAGE_SIZE), cursor: pageParam })}`,
        contactListSchema,
        { signal },
      ),
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.nextCursor,
    staleTime: FRESH_MS,
  });
}

// GET /v1/contacts/{id}: the contact and its activity.
export function contactDetailQuery(http: HttpClient, workspaceId: string, contactId: string) {
  return queryOptions({
    queryKey: contactKeys.detail(workspaceId, contactId),
    queryFn: ({ signal }) => http.requestParsed(`/v1/contacts/${id(contactId)}`, contactDetailSchema, { signal }),
    staleTime: FRESH_MS,
  });
}

export function organizationListQuery(http: HttpClient, workspaceId: string, q: string) {
  return infiniteQueryOptions({
    queryKey: contactKeys.organizationList(workspaceId, q),
    queryFn: ({ signal, pageParam }) =>
      http.requestParsed(`/v1/organizations${search({ q, limit: String(PAGE_SIZE), cursor: pageParam })}`, organizationListSchema, { signal }),
    initialPageParam: null as string | null,
    getNextPageParam: (last) => last.nextCursor,
    staleTime: FRESH_MS,
  });
}

export function organizationQuery(http: HttpClient, workspaceId: string, organizationId: string) {
  return queryOptions({
    queryKey: contactKeys.organization(workspaceId, organizationId),
    queryFn: ({ signal }) => http.requestParsed(`/v1/organizations/${id(organizationId)}`, organizationSchema, { signal }),
    staleTime: FRESH_MS,
  });
}

export const contactsApi = {
  create: (http: HttpClient, body: CreateContact) => http.requestParsed("/v1/contacts", contactSchema, { method: "POST", body }),
  update: (http: HttpClient, contactId: string, body: UpdateContact) =>
    http.requestParsed(`/v1/contacts/${id(contactId)}`, contactSchema, { method: "PATCH", body }),
  remove: (http: HttpClient, contactId: string) => http.request(`/v1/contacts/${id(contactId)}`, { method: "DELETE" }),
  addNote: (http: HttpClient, contactId: string, note: string) =>
    http.requestParsed(`/v1/contacts/${id(contactId)}/activity`, activitySchema, { method: "POST", body: { note } }),
  addNumber: (http: HttpClient, contactId: string, body: NewPhoneNumber) =>
    http.requestParsed(`/v1/contacts/${id(contactId)}/phone-numbers`, phoneNumberSchema, { method: "POST", body }),
  removeNumber: (http: HttpClient, contactId: string, numberId: string) =>
    http.request(`/v1/contacts/${id(contactId)}/phone-numbers/${id(numberId)}`, { method: "DELETE" }),
  link: (http: HttpClient, contactId: string, organizationId: string, role: string | null = null) =>
    http.requestParsed(`/v1/contacts/${id(contactId)}/organizations`, contactSchema, { method: "POST", body: { organizationId, role } }),
  unlink: (http: HttpClient, contactId: string, organizationId: string) =>
    http.request(`/v1/contacts/${id(contactId)}/organizations/${id(organizationId)}`, { method: "DELETE" }),
};

export const organizationsApi = {
  create: (http: HttpClient, body: CreateOrganization) => http.requestParsed("/v1/organizations", organizationSchema, { method: "POST", body }),
  update: (http: HttpClient, organizationId: string, body: UpdateOrganization) =>
    http.requestParsed(`/v1/organizations/${id(organizationId)}`, organizationSchema, { method: "PATCH", body }),
  remove: (http: HttpClient, organizationId: string) => http.request(`/v1/organizations/${id(organizationId)}`, { method: "DELETE" }),
  addNumber: (http: HttpClient, organizationId: string, body: NewPhoneNumber) =>
    http.requestParsed(`/v1/organizations/${id(organizationId)}/phone-numbers`, phoneNumberSchema, { method: "POST", body }),
  removeNumber: (http: HttpClient, organizationId: string, numberId: string) =>
    http.request(`/v1/organizations/${id(organizationId)}/phone-numbers/${id(numberId)}`, { method: "DELETE" }),
};

