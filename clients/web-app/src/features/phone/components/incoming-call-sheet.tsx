import { Phone, PhoneIncoming, PhoneOff } from "lucide-react";
import { type ComponentType, useEffect, useRef } from "react";
import { Link } from "react-router";
import { useContactMatch } from "@/shared/contacts/use-contact-match";
import { callerName } from "@/shared/contacts/caller-name";
import { useCallState, useTelephony } from "@/phone/telephony/telephony-context";
import type { ActiveCall } from "@/phone/telephony/types";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";

// An inbound call that rings: above everything, Accept focused so Enter or Space takes it.
export function IncomingCallSheet({ call, details: Details }: { call: ActiveCall; details?: ComponentType<{ call: ActiveCall }> }) {
  const { controller } = useTelephony();
  const { actionError } = useCallState();
  const sheet = useRef<HTMLElement>(null);
  useEffect(() => {
    sheet.current?.querySelector<HTMLButtonElement>("button[data-accept]")?.focus();
  }, [call.callId]);
  // A contact of the workspace names the caller before the caller-ID name does.
  const { contact } = useContactMatch(call.remote);
  const { name, number, organization } = callerName(call.remote, call.displayName, contact);
  return (
    <div className="incoming-sheet__backdrop">
      <section ref={sheet} className="incoming-sheet" role="dialog" aria-modal="false" aria-labelledby="incoming-call-title" aria-describedby="incoming-call-caller">
        <span className="incoming-sheet__icon" aria-hidden="true">
          <PhoneIncoming />
        </span>
        <h2 id="incoming-call-title" className="incoming-sheet__title">
          Incoming call
        </h2>
        <p id="incoming-call-caller" className="incoming-sheet__caller">
          <span className="incoming-sheet__name">{name || number}</span>
          {name ? <span className="incoming-sheet__number tabular">{number}</span> : null}
        </p>
        {contact ? (
          <p className="incoming-sheet__contact">
            <Link to={`/contacts/${encodeURIComponent(contact.id)}`}>
              {organization ? (
                <>
                  Contact · <bdi>{organization}</bdi>
                </>
              ) : (
                "Contact"
              )}
            </Link>
          </p>
        ) : null}
        {Details ? <Details call={call} /> : null}
        {actionError ? <Notice tone="error">{actionError}</Notice> : null}
        <div className="incoming-sheet__actions">
          <Button variant="danger" icon={<PhoneOff />} onClick={() => void controller.hangup()}>
            Decline
          </Button>
          <Button data-accept="" variant="primary" icon={<Phone />} onClick={() => void controller.accept()}>
            Accept
          </Button>
        </div>
      </section>
    </div>
  );
}
