import { CircleCheck, CircleDashed, ClipboardCheck, Clock, PhoneCall } from "lucide-react";
import type { AgentStatusValue } from "@/contracts/api/callcenter.schemas";
import "./callcenter.css";

const LABELS: Record<AgentStatusValue, string> = { available: "Available", away: "Away", offline: "Offline" };
const ICONS = { available: CircleCheck, away: Clock, offline: CircleDashed };

// An agent's status in text and shape, never colour alone.
export function StatusBadge({ status, reason, busy }: { status: AgentStatusValue; reason?: string | null; busy?: { onCall: boolean; wrapUp: boolean } }) {
  const Icon = ICONS[status];
  const label = reason && status === "away" ? `${LABELS[status]} · ${reason}` : LABELS[status];
  return (
    <span className="cc-badges">
      <span className={`cc-badge cc-badge--${status}`}>
        <Icon aria-hidden="true" />
        {label}
      </span>
      {busy?.onCall ? (
        <span className="cc-badge cc-badge--busy">
          <PhoneCall aria-hidden="true" />
          On a call
        </span>
      ) : null}
      {busy?.wrapUp ? (
        <span className="cc-badge cc-badge--busy">
          <ClipboardCheck aria-hidden="true" />
          Wrapping up
        </span>
      ) : null}
    </span>
  );
}

// "Updated 3 s ago", and a stale mark once the data is older than it should be.
export function FreshnessMark({ readAt, now, stale }: { readAt: number | null; now: number; stale: boolean }) {
  if (readAt === null) return null;
  const seconds = Math.max(0, Math.round((now - readAt) / 1000));
  return (
    <span className={`cc-freshness${stale ? " cc-freshness--stale" : ""}`} role="status">
      {stale ? <strong className="cc-freshness__stale">Stale</strong> : null}
      <span className="tabular">{seconds < 2 ? "Updated just now" : `Updated ${seconds} s ago`}</span>
    </span>
  );
}
