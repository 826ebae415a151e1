import type { HttpClient } from "@/shared/api/http-client";
import type { AppPresenceBody } from "@/contracts/api/presence.schemas";

// PUT /v1/me/app-presence
export function putAppPresence(http: HttpClient, body: AppPresenceBody): Promise<unknown> {
  return http.request("/v1/me/app-presence", { method: "PUT", body });
}

// DELETE /v1/me/app-presence/{clientInstanceId}: a keep-alive request, so that it leaves with a
// closing page; whatever happens to it does not matter. It carries the token of the session it
// belongs to, which at sign-out is already gone from the session store.
export function deleteAppPresence(http: HttpClient, clientInstanceId: string, accessToken: string): void {
  http
    .request(`/v1/me/app-presence/${encodeURIComponent(clientInstanceId)}`, {
      method: "DELETE",
      keepalive: true,
      anonymous: true,
      headers: { authorization: `Bearer ${accessToken}` },
    })
    .catch(() => undefined);
}
