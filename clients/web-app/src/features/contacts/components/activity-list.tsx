import { MessageSquare, PhoneIncoming, PhoneMissed, PhoneOutgoing, StickyNote, Voicemail } from "lucide-react";
import { Link } from "react-router";
import type { Activity } from "@/contracts/api/contacts.schemas";
import { formatClock, formatDateTime } from "@/shared/time/format-time";

function ActivityIcon({ entry }: { entry: Activity }) {
  if (entry.kind === "note") return <StickyNote />;
  if (entry.kind === "message") return <MessageSquare />;
  if (entry.summary === "Missed") return <PhoneMissed />;
  if (entry.summary === "Voicemail") return <Voicemail />;
  return entry.direction === "inbound" ? <PhoneIncoming /> : <PhoneOutgoing />;
}

function title(entry: Activity): string {
  const way = entry.direction === "inbound" ? "Incoming" : "Outgoing";
  switch (entry.kind) {
    case "call":
      return `${way} call · ${entry.summary}${entry.durationSeconds ? ` · ${formatClock(entry.durationSeconds)}` : ""}`;
    case "message":
      return `${entry.direction === "inbound" ? "Text received" : "Text sent"}`;
    case "note":
      return "Note";
  }
}

// The contact's history, newest first: calls, texts and notes.
export function ActivityList({ activity }: { activity: readonly Activity[] }) {
  if (activity.length === 0) return <p className="contact-muted">No calls, texts or notes yet.</p>;
  return (
    <ol className="activity-list">
      {activity.map((entry) => (
        <li key={entry.id} className={`activity activity--${entry.kind}`}>
          <span className="activity__icon" aria-hidden="true">
            <ActivityIcon entry={entry} />
          </span>
          <div className="activity__text">
            <p className="activity__title">
              {entry.callSessionId ? (
                <Link to={`/phone?call=${encodeURIComponent(entry.callSessionId)}`}>{title(entry)}</Link>
              ) : entry.conversationId ? (
                <Link to={`/messages/${encodeURIComponent(entry.conversationId)}`}>{title(entry)}</Link>
              ) : (
                title(entry)
              )}
            </p>
            {entry.kind !== "call" ? (
              <p className="activity__body" dir="auto">
                {entry.summary}
              </p>
            ) : null}
            <p className="activity__meta">
              <time dateTime={entry.at}>{formatDateTime(entry.at)}</time>
              {entry.author ? (
                <>
                  {" · "}
                  <bdi>{entry.author.name}</bdi>
                </>
              ) : null}
            </p>
          </div>
        </li>
      ))}
    </ol>
  );
}
