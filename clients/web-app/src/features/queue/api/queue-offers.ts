import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { type QueueOffer, queueOffersReplySchema } from "@/contracts/api/callcenter.schemas";
import { offerFor, serverClockOffset } from "../model/queue-offer";

export interface OfferLookup {
  offer: QueueOffer | null;
  clockOffsetMs: number;
}

// GET /v1/me/queue-offers?routedCallKey=: the offer of one routed call, with the server's clock.
export function queueOfferQuery(http: HttpClient, userId: string, routedCallKey: string) {
  return queryOptions({
    queryKey: ["queue-offers", userId, routedCallKey] as const,
    queryFn: async ({ signal }): Promise<OfferLookup> => {
      const sentAt = Date.now();
      const reply = await http.requestParsed(`/v1/me/queue-offers?routedCallKey=${encodeURIComponent(routedCallKey)}`, queueOffersReplySchema, { signal });
      return { offer: offerFor(reply.offers, routedCallKey), clockOffsetMs: serverClockOffset(reply.serverTime, sentAt, Date.now()) };
    },
    staleTime: 0,
    gcTime: 60_000,
  });
}
