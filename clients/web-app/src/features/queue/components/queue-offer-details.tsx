import { useQuery } from "@tanstack/react-query";
import { ListOrdered } from "lucide-react";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { formatDuration } from "@/shared/callcenter/format-duration";
import { useNow } from "@/shared/time/use-now";
import { useSessionState } from "@/shared/session/session-context";
import type { ActiveCall } from "@/phone/telephony/types";
import { queueOfferQuery } from "../api/queue-offers";
import { offerCallKey, offerPollInterval, waitedMs } from "../model/queue-offer";
import "./queue.css";

// The queue a call comes from, how long the caller waited, and what the queue knows of them.
export function QueueOfferDetails({ call }: { call: ActiveCall }) {
  const http = useHttpClient();
  const { session } = useSessionState();
  const { plan, permissions } = useAccess();
  const key = offerCallKey(call);
  const enabled = key !== null && plan.values.callcenter === true && permissions.has("queues:read");
  const ringing = call.status === "ringing";
  const lookup = useQuery({
    ...queueOfferQuery(http, session?.user.id ?? "", key ?? ""),
    enabled,
    refetchInterval: (query) => offerPollInterval(ringing, Boolean(query.state.data?.offer)),
  });
  const offer = enabled ? lookup.data?.offer : null;
  const now = useNow(1000, Boolean(offer));
  if (!offer) return null;
  return (
    <section className="queue-offer" aria-label="Queue call">
      <p className="queue-offer__queue">
        <ListOrdered aria-hidden="true" />
        <span>{offer.queueName}</span>
        <span className="queue-offer__wait tabular">Waited {formatDuration(waitedMs(offer, now, lookup.data?.clockOffsetMs ?? 0))}</span>
      </p>
      {offer.trackingLabel ? <p className="queue-offer__label">{offer.trackingLabel}</p> : null}
      {offer.attributes.length > 0 ? (
        <dl className="queue-offer__attributes">
          {offer.attributes.map((attribute) => (
            <div key={attribute.label}>
              <dt>{attribute.label}</dt>
              <dd>{attribute.value}</dd>
            </div>
          ))}
        </dl>
      ) : null}
    </section>
  );
}
