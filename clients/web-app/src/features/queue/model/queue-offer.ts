// Queue offers on the incoming-call sheet: which call asks for one, how the server's clock
// corrects the waiting time, and which offer belongs to the call.
import type { QueueOffer } from "@/contracts/api/callcenter.schemas";
import type { TelephonyCallState } from "@/phone/telephony/types";

export const OFFER_POLL_MS = 2_000;

// The routed call key to look offers up for: an inbound call that rings, or a queue leg.
export function offerCallKey(call: TelephonyCallState): string | null {
  if (call.status === "idle" || call.status === "ended" || call.direction !== "inbound" || !call.routedCallKey) return null;
  return call.status === "ringing" || call.queueLeg ? call.routedCallKey : null;
}

// How far the server's clock is ahead of the page's (negative: behind), from a reply's time and
// the middle of the request that carried it.
export function serverClockOffset(serverTime: string, sentAt: number, receivedAt: number): number {
  const server = Date.parse(serverTime);
  return Number.isNaN(server) ? 0 : server - (sentAt + receivedAt) / 2;
}

export function waitedMs(offer: Pick<QueueOffer, "enteredAt">, now: number, offsetMs: number): number {
  const entered = Date.parse(offer.enteredAt);
  return Number.isNaN(entered) ? 0 : Math.max(0, now + offsetMs - entered);
}

export function offerFor(offers: readonly QueueOffer[], routedCallKey: string): QueueOffer | null {
  return offers.find((offer) => offer.routedCallKey === routedCallKey) ?? null;
}

// Offers are polled every 2 s until the call's offer came; a ringing call keeps polling.
export function offerPollInterval(ringing: boolean, found: boolean): number | false {
  return ringing || !found ? OFFER_POLL_MS : false;
}
