import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { type UpdateProfile, meSchema } from "@/contracts/api/account.schemas";

export const accountKeys = {
  me: (workspaceId: string, userId: string) => ["me", workspaceId, userId] as const,
};

// GET /v1/me
export function meQuery(http: HttpClient, workspaceId: string, userId: string) {
  return queryOptions({
    queryKey: accountKeys.me(workspaceId, userId),
    queryFn: ({ signal }) => http.requestParsed("/v1/me", meSchema, { signal }),
    staleTime: 60_000,
  });
}

export const accountApi = {
  update: (http: HttpClient, body: UpdateProfile) => http.requestParsed("/v1/me", meSchema, { method: "PATCH", body }),
  startEmailChange: (http: HttpClient, email: string) => http.requestParsed("/v1/me/email-change", meSchema, { method: "POST", body: { email } }),
  cancelEmailChange: (http: HttpClient) => http.request("/v1/me/email-change", { method: "DELETE" }),
  verifyEmailChange: (http: HttpClient, code: string) => http.requestParsed("/v1/me/email-change/verify", meSchema, { method: "POST", body: { code } }),
  reauthenticate: (http: HttpClient, password: string) => http.request("/auth/reauthenticate", { method: "POST", body: { password } }),
};
