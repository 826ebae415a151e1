import { ListOrdered } from "lucide-react";
import type { ReactNode } from "react";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import type { MyQueue } from "@/contracts/api/callcenter.schemas";
import { FreshnessMark, StatusBadge } from "@/shared/callcenter/status-badge";
import { useLiveQuery } from "@/shared/callcenter/use-live-query";
import { formatDuration } from "@/shared/callcenter/format-duration";
import { useSessionState } from "@/shared/session/session-context";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { myQueuesQuery } from "../api/my-queues";
import "./queue.css";

// The user's queues and the teammates in them, live; the user's own status above them (the
// agent-status area renders it).
export function QueueScreen({ status }: { status?: ReactNode }) {
  const http = useHttpClient();
  const { session } = useSessionState();
  const { plan, permissions } = useAccess();
  const enabled = plan.values.callcenter === true && permissions.has("queues:read");
  const live = useLiveQuery(myQueuesQuery(http, session?.user.tenantId ?? "", session?.user.id ?? ""), enabled);
  const reply = live.query.data;
  const offset = reply ? Date.parse(reply.serverTime) - live.query.dataUpdatedAt : 0;
  return (
    <Page title="Queue" actions={<FreshnessMark readAt={live.readAt} now={live.now} stale={live.stale} />}>
      <div className="cc-stack">
        {status}
        {live.query.error && !reply ? <Notice tone="error">{live.query.error.message}</Notice> : null}
        {!reply && !live.query.error ? <Spinner label="Loading your queues…" /> : null}
        {reply && reply.queues.length === 0 ? (
          <EmptyState icon={<ListOrdered />} title="You're in no queue yet">
            An admin adds you to the queues whose calls you take.
          </EmptyState>
        ) : null}
        <div className="queue-cards">
          {reply?.queues.map((queue) => <QueueCard key={queue.id} queue={queue} now={live.now + offset} />)}
        </div>
      </div>
    </Page>
  );
}

function QueueCard({ queue, now }: { queue: MyQueue; now: number }) {
  const longest = queue.longestWaitSince ? formatDuration(now - Date.parse(queue.longestWaitSince)) : "—";
  return (
    <section className="queue-card" aria-labelledby={`queue-${queue.id}`}>
      <h2 id={`queue-${queue.id}`} className="queue-card__name">
        {queue.name}
      </h2>
      <dl className="queue-card__figures">
        <div>
          <dt>Waiting</dt>
          <dd className="tabular">{queue.waitingCount}</dd>
        </div>
        <div>
          <dt>Longest wait</dt>
          <dd className="tabular">{longest}</dd>
        </div>
        <div>
          <dt>Agents available</dt>
          <dd className="tabular">{queue.availableAgents}</dd>
        </div>
      </dl>
      <h3 className="queue-card__subtitle">Teammates</h3>
      <ul className="ui-list">
        {queue.members.map((member) => (
          <li key={member.userId} className="ui-list-row queue-card__member">
            <span className="ui-list-row__text">
              <span className="ui-list-row__title">{member.name}</span>
            </span>
            <span className="ui-list-row__trailing">
              <StatusBadge status={member.status} reason={member.reasonLabel} busy={member} />
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
