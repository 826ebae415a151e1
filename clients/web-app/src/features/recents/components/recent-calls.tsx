import { PhoneIncoming, PhoneMissed, PhoneOutgoing, PhoneOff } from "lucide-react";
import { isApiError } from "@/shared/api/api-error";
import { partyLabels } from "@/shared/telephony/phone-number";
import { Notice } from "@/shared/ui/notice";
import { Spinner } from "@/shared/ui/page";
import { useRecentCalls } from "../hooks/use-recent-calls";
import { recentCallDuration, recentCallOutcome, recentCallWhen } from "../model/recent-call-text";
import type { RecentCall } from "../model/recents-merge";
import "./recent-calls.css";

function CallIcon({ call }: { call: RecentCall }) {
  if (call.state === "failed") return call.direction === "inbound" ? <PhoneMissed /> : <PhoneOff />;
  return call.direction === "inbound" ? <PhoneIncoming /> : <PhoneOutgoing />;
}

function RecentCallRow({ call, now }: { call: RecentCall; now: Date }) {
  const { name, number } = partyLabels(call.remoteName, call.remoteNumber);
  const details = [recentCallOutcome(call), recentCallDuration(call.durationSeconds)].filter(Boolean).join(" · ");
  return (
    <li className={`recent-call${call.state === "failed" ? " recent-call--failed" : ""}`}>
      <span className="recent-call__icon" aria-hidden="true">
        <CallIcon call={call} />
      </span>
      <span className="recent-call__who">
        <span className="recent-call__name">{name ?? number}</span>
        {name ? <span className="recent-call__number tabular">{number}</span> : null}
      </span>
      <span className="recent-call__details">{details}</span>
      <time className="recent-call__when" dateTime={call.startedAt}>
        {recentCallWhen(call.startedAt, now)}
      </time>
    </li>
  );
}

export function RecentCalls() {
  const { calls, loading, error } = useRecentCalls();
  const now = new Date();
  let body;
  if (loading) body = <Spinner label="Loading recent calls…" />;
  else if (error && calls.length === 0)
    body = <Notice tone="error">{isApiError(error) ? error.message : "Recent calls could not be loaded."}</Notice>;
  else if (calls.length === 0) body = <p className="recent-calls__empty">No calls yet.</p>;
  else
    body = (
      <ul className="recent-calls__list">
        {calls.map((call) => (
          <RecentCallRow key={call.key} call={call} now={now} />
        ))}
      </ul>
    );
  return (
    <section className="recent-calls" aria-labelledby="recent-calls-title">
      <h2 id="recent-calls-title" className="recent-calls__title">
        Recent calls
      </h2>
      {body}
    </section>
  );
}
