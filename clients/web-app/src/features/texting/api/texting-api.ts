import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import {
  type RegistrationFields,
  clearedNumbersReplySchema,
  registrationSchema,
  registrationsReplySchema,
} from "@/contracts/api/texting.schemas";

const id = encodeURIComponent;

export const textingKeys = {
  all: (workspaceId: string) => ["texting", workspaceId] as const,
  registrations: (workspaceId: string) => [...textingKeys.all(workspaceId), "registrations"] as const,
  registration: (workspaceId: string, registrationId: string) => [...textingKeys.all(workspaceId), "registration", registrationId] as const,
  cleared: (workspaceId: string) => [...textingKeys.all(workspaceId), "cleared"] as const,
};

export function registrationsQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: textingKeys.registrations(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/provisioning/messaging/registrations", registrationsReplySchema, { signal }),
    staleTime: 15_000,
  });
}

export function registrationQuery(http: HttpClient, workspaceId: string, registrationId: string) {
  return queryOptions({
    queryKey: textingKeys.registration(workspaceId, registrationId),
    queryFn: ({ signal }) => http.requestParsed(`/provisioning/messaging/registrations/${id(registrationId)}`, registrationSchema, { signal }),
    staleTime: 15_000,
  });
}

export function clearedNumbersQuery(http: HttpClient, workspaceId: string) {
  return queryOptions({
    queryKey: textingKeys.cleared(workspaceId),
    queryFn: ({ signal }) => http.requestParsed("/provisioning/messaging/cleared-numbers", clearedNumbersReplySchema, { signal }),
    staleTime: 15_000,
  });
}

export function createDraft(http: HttpClient, fields: Partial<RegistrationFields>) {
  return http.requestParsed("/provisioning/messaging/drafts", registrationSchema, { method: "POST", body: fields });
}

export function saveDraft(http: HttpClient, registrationId: string, fields: Partial<RegistrationFields>) {
  return http.requestParsed(`/provisioning/messaging/drafts/${id(registrationId)}`, registrationSchema, { method: "PATCH", body: fields });
}

export function assignNumbers(http: HttpClient, registrationId: string, numberIds: string[]) {
  return http.requestParsed(`/provisioning/messaging/registrations/${id(registrationId)}/assign`, registrationSchema, { method: "POST", body: { numberIds } });
}

export function refreshRegistration(http: HttpClient, registrationId: string) {
  return http.requestParsed(`/provisioning/messaging/registrations/${id(registrationId)}/refresh`, registrationSchema, { method: "POST", body: {} });
}

export function submitRegistration(http: HttpClient, registrationId: string, confirmExistingExpiry: boolean) {
  return http.requestParsed(`/provisioning/messaging/registrations/${id(registrationId)}/submit`, registrationSchema, {
    method: "POST",
    body: confirmExistingExpiry ? { confirmExistingExpiry: true } : {},
  });
}
