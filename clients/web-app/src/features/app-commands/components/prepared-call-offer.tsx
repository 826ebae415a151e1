import { Phone, X } from "lucide-react";
import { useEffect, useState } from "react";
import { Link } from "react-router";
import { placePreparedCall } from "@/shared/prepared-call/prepared-call";
import { usePreparedCall, usePreparedCallStore } from "@/shared/prepared-call/prepared-call-context";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { Button } from "@/shared/ui/button";
import { dateFormat } from "@/shared/time/date-format";
import "./prepared-call-offer.css";

// The call an agent client prepared, offered on the Phone screen until its command expires.
export function PreparedCallOffer() {
  const call = usePreparedCall();
  const store = usePreparedCallStore();
  const { controller } = useTelephony();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setError(null), [call?.commandId]);
  if (!call) return null;
  const number = formatNumberForDisplay(call.number);
  const until = dateFormat(undefined, { hour: "numeric", minute: "2-digit", second: "2-digit" }).format(new Date(call.expiresAt));

  const confirm = async () => {
    setBusy(true);
    setError(null);
    const outcome = await placePreparedCall(store, call.commandId, {
      callActive: () => isActiveCall(controller.getState().call),
      canDial: () => controller.canDial(),
      dial: (n) => controller.dial(n),
    });
    setBusy(false);
    if (!outcome.placed) setError(outcome.text);
  };

  return (
    <section className="prepared-call" aria-labelledby="prepared-call-title">
      <div className="prepared-call__text">
        <h2 id="prepared-call-title" className="prepared-call__title">
          <bdi>{call.clientName}</bdi> prepared a call
        </h2>
        <p className="prepared-call__number tabular">
          {call.contactId ? <Link to={`/contacts/${encodeURIComponent(call.contactId)}`}>{number}</Link> : number}
        </p>
        <p className="prepared-call__note">Nothing is dialled until you press Call. This offer ends at {until}.</p>
        {error ? (
          <p className="prepared-call__error" role="alert">
            {error}
          </p>
        ) : null}
      </div>
      <div className="prepared-call__actions">
        <Button icon={<X />} onClick={() => store.withdraw(call.commandId)}>
          Dismiss
        </Button>
        <Button variant="primary" icon={<Phone />} busy={busy} onClick={() => void confirm()} aria-label={`Call ${number}`}>
          Call
        </Button>
      </div>
    </section>
  );
}
