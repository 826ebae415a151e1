import { isApiError } from "../api/api-error";
import type { HttpClient } from "../api/http-client";
import { RealtimeAccessDenied } from "./realtime-client";
import { subscriptionTokenReplySchema } from "@/contracts/api/realtime.schemas";

// POST /realtime/subscription-token. A refusal (401 after the refresh, 403) stops the channel's
// subscription; any other failure is retried by the client with its back-off.
export async function requestSubscriptionToken(http: HttpClient, channel: string): Promise<string> {
  try {
    const reply = await http.requestParsed("/realtime/subscription-token", subscriptionTokenReplySchema, {
      method: "POST",
      body: { channel },
    });
    return reply.token;
  } catch (error) {
    if (isApiError(error) && (error.status === 401 || error.status === 403)) {
      throw new RealtimeAccessDenied(error.message);
    }
    throw error;
  }
}
