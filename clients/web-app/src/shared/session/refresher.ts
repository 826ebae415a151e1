import { isApiError } from "../api/api-error";
import type { HttpClient, Refresher } from "../api/http-client";
import { refreshReplySchema } from "@/contracts/api/session.schemas";
import type { SessionStore } from "./session-store";

// The manual session's refresher: POST /auth/refresh with the stored refresh token. A 401 ends
// the session; any other failure keeps it and shows "refresh_failed" (or the error's text).
export function manualSessionRefresher(client: HttpClient, store: SessionStore): Refresher {
  return async (rejectedToken) => {
    const session = store.getState().session;
    if (!session || session.accessToken !== rejectedToken) return store.accessToken();
    if (!session.refreshToken) {
      store.end("session_expired");
      return null;
    }
    try {
      // Sent without the rejected token: a refresh must not trigger a refresh.
      const reply = await client.requestParsed("/auth/refresh", refreshReplySchema, {
        method: "POST",
        body: { refreshToken: session.refreshToken },
        anonymous: true,
      });
      if (!store.replaceTokens(reply.accessToken, reply.refreshToken, reply.user)) return null;
      // The old refresh token is spent: nothing goes on until the new one is on disk.
      await store.saved();
      return reply.accessToken;
    } catch (error) {
      if (isApiError(error) && error.status === 401) {
        store.end("session_expired");
        return null;
      }
      // A reply with an error code has a text of its own; anything else is "refresh_failed".
      store.setRefreshProblem(isApiError(error) && error.code ? error.message : "refresh_failed");
      return null;
    }
  };
}
