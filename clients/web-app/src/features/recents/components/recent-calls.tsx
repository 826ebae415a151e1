import type { HTMLAttributes } from "react";
import { PhoneIncoming, PhoneMissed, PhoneOutgoing, PhoneOff } from "lucide-react";
import { isApiError } from "@/shared/api/api-error";
import { partyLabels, useNumberRulesLoaded } from "@/shared/phone-numbers/phone-number";
import { Notice } from "@/shared/ui/notice";
import { RecentCallsLoading, RecentCallsSection } from "./recent-calls-section";
import { WindowedList } from "@/shared/ui/windowed-list";
import { useRecentCalls } from "../hooks/use-recent-calls";
import {
  type RecentCallOutcome,
  outcomeIsTrouble,
  recentCallDuration,
  recentCallOutcome,
  recentCallOutcomeText,
  recentCallWhen,
} from "../model/recent-call-text";
import type { RecentCall } from "../model/recents-merge";
import "./recent-calls.css";

function CallIcon({ call, outcome }: { call: RecentCall; outcome: RecentCallOutcome }) {
  if (outcome === "missed") return <PhoneMissed />;
  if (outcome === "incoming" || outcome === "outgoing" || outcome === "in-progress") {
    return call.direction === "inbound" ? <PhoneIncoming /> : <PhoneOutgoing />;
  }
  return <PhoneOff />;
}

const callKey = (call: RecentCall) => call.key;

function RecentCallRow({ call, now, ...rest }: HTMLAttributes<HTMLLIElement> & { call: RecentCall; now: Date }) {
  const { name, number } = partyLabels(call.remoteName, call.remoteNumber);
  const outcome = recentCallOutcome(call);
  const details = [recentCallOutcomeText(outcome), recentCallDuration(call.durationSeconds)].filter(Boolean).join(" · ");
  return (
    <li {...rest} className={`recent-call${outcomeIsTrouble(outcome) ? " recent-call--failed" : ""}`}>
      <span className="recent-call__icon" aria-hidden="true">
        <CallIcon call={call} outcome={outcome} />
      </span>
      <span className="recent-call__name">{name ?? number}</span>
      <time className="recent-call__when" dateTime={call.startedAt}>
        {recentCallWhen(call.startedAt, now)}
      </time>
      {name ? <span className="recent-call__number tabular">{number}</span> : null}
      <span className="recent-call__details">{details}</span>
    </li>
  );
}

// The list, read and kept current; the region around it is RecentCallsSection.
export function RecentCallsList() {
  const { calls, loading, error } = useRecentCalls();
  // Numbers from outside North America read in their own form once the numbering plans are here.
  useNumberRulesLoaded();
  const now = new Date();
  const row = (call: RecentCall) => <RecentCallRow call={call} now={now} />;
  let body;
  if (loading) body = <RecentCallsLoading />;
  else if (error && calls.length === 0)
    body = <Notice tone="error">{isApiError(error) ? error.message : "Recent calls could not be loaded."}</Notice>;
  else if (calls.length === 0) body = <p className="recent-calls__empty">No calls yet.</p>;
  else
    body = (
      <WindowedList className="recent-calls__list" aria-label="Recent calls" items={calls} itemKey={callKey} row={row} rowHeight={64} />
    );
  return body;
}

// The region with its list, as one part.
export function RecentCalls() {
  return (
    <RecentCallsSection>
      <RecentCallsList />
    </RecentCallsSection>
  );
}
