import { useMutation } from "@tanstack/react-query";
import { Headphones, Maximize2, Minimize2 } from "lucide-react";
import { Link } from "react-router";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { AGENT_STATUSES, type AgentStatusValue, type LiveAgent, type LiveEntry, type LiveQueue, type LiveSnapshot, liveSnapshotSchema } from "@/contracts/api/callcenter.schemas";
import { FreshnessMark, StatusBadge } from "@/shared/callcenter/status-badge";
import { useLiveQuery } from "@/shared/callcenter/use-live-query";
import { formatDuration } from "@/shared/callcenter/format-duration";
import { useSupervisorChannel } from "@/shared/realtime/realtime-provider";
import { useSessionState } from "@/shared/session/session-context";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { SelectField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import type { ReactNode } from "react";
import "./live.css";

const ENTRY_STATES: Record<LiveEntry["state"], string> = {
  waiting: "Waiting",
  offered: "Ringing an agent",
  connected: "Talking",
};

// Listening to a call from the board (the monitoring area provides it where allowed).
export interface ListenAction {
  canStart: boolean;
  // Why this phone cannot listen at all, shown once beside the disabled buttons.
  unavailable: string | null;
  listen(entry: { callSessionId: string; queueEntryId: string; label: string }): void;
}

function useLiveSnapshot() {
  const http = useHttpClient();
  const { session } = useSessionState();
  const { plan, permissions } = useAccess();
  const enabled = plan.values.callcenter === true && permissions.has("live:read");
  // The supervisor's view: the supervisor channel in place of the user channel.
  useSupervisorChannel(enabled);
  return useLiveQuery<LiveSnapshot>(
    {
      queryKey: ["live-snapshot", session?.user.tenantId ?? ""],
      queryFn: ({ signal }) => http.requestParsed("/v1/live/snapshot", liveSnapshotSchema, { signal }),
    },
    enabled,
  );
}

// How far the back-end's clock is from the page's, from the snapshot's time.
function serverNow(snapshot: LiveSnapshot | undefined, readAt: number | null, now: number): number {
  if (!snapshot || readAt === null) return now;
  return now + (Date.parse(snapshot.generatedAt) - readAt);
}

export function LiveBoard({ listen, monitorBar }: { listen?: ListenAction; monitorBar?: ReactNode }) {
  const live = useLiveSnapshot();
  const { permissions } = useAccess();
  const snapshot = live.query.data;
  const now = serverNow(snapshot, live.readAt, live.now);
  return (
    <Page
      title="Live"
      actions={
        <>
          <FreshnessMark readAt={live.readAt} now={live.now} stale={live.stale} />
          <Link className="ui-button ui-button--secondary ui-button--sm" to="/live/tv">
            <Maximize2 aria-hidden="true" className="live-link-icon" />
            TV view
          </Link>
        </>
      }
    >
      <div className="cc-stack">
        {monitorBar}
        {live.query.error && !snapshot ? <Notice tone="error">{live.query.error.message}</Notice> : null}
        {!snapshot && !live.query.error ? <Spinner label="Loading the live board…" /> : null}
        {snapshot ? (
          <>
            <QueueTiles queues={snapshot.queues} now={now} />
            <CallsTable entries={snapshot.entries} now={now} listen={listen} />
            <AgentsTable agents={snapshot.agents} now={now} manage={permissions.has("agent-status:manage")} onChanged={() => live.refresh()} />
          </>
        ) : null}
      </div>
    </Page>
  );
}

// The board full-screen, for a wall display: no rail, large figures.
export function LiveTv() {
  const live = useLiveSnapshot();
  const snapshot = live.query.data;
  const now = serverNow(snapshot, live.readAt, live.now);
  return (
    <main className="live-tv" aria-labelledby="live-tv-title">
      <header className="live-tv__header">
        <h1 id="live-tv-title">Live board</h1>
        <FreshnessMark readAt={live.readAt} now={live.now} stale={live.stale} />
        <Link className="ui-button ui-button--secondary ui-button--sm" to="/live">
          <Minimize2 aria-hidden="true" className="live-link-icon" />
          Leave TV view
        </Link>
      </header>
      {live.query.error && !snapshot ? <Notice tone="error">{live.query.error.message}</Notice> : null}
      {snapshot ? (
        <>
          <QueueTiles queues={snapshot.queues} now={now} large />
          <section className="live-tv__agents" aria-label="Agents">
            {snapshot.agents.map((agent) => (
              <div key={agent.userId} className="live-tv__agent">
                <span className="live-tv__agent-name">{agent.name}</span>
                <StatusBadge status={agent.status} reason={agent.reasonLabel} busy={agent} />
              </div>
            ))}
          </section>
        </>
      ) : (
        <Spinner label="Loading the live board…" />
      )}
    </main>
  );
}

function QueueTiles({ queues, now, large }: { queues: LiveQueue[]; now: number; large?: boolean }) {
  return (
    <section className={`live-tiles${large ? " live-tiles--large" : ""}`} aria-label="Queues">
      {queues.map((queue) => (
        <article key={queue.id} className="live-tile" aria-labelledby={`live-queue-${queue.id}`}>
          <h2 id={`live-queue-${queue.id}`} className="live-tile__name">
            {queue.name}
          </h2>
          <p className="live-tile__waiting">
            <span className="live-tile__big tabular">{queue.waitingCount}</span> waiting
          </p>
          <dl className="live-tile__figures">
            <div>
              <dt>Longest wait</dt>
              <dd className="tabular">{queue.longestWaitSince ? formatDuration(now - Date.parse(queue.longestWaitSince)) : "—"}</dd>
            </div>
            <div>
              <dt>Available</dt>
              <dd className="tabular">{queue.availableAgents}</dd>
            </div>
            <div>
              <dt>On calls</dt>
              <dd className="tabular">{queue.busyAgents}</dd>
            </div>
            <div>
              <dt>Answered today</dt>
              <dd className="tabular">{queue.answeredToday}</dd>
            </div>
            <div>
              <dt>Abandoned today</dt>
              <dd className="tabular">{queue.abandonedToday}</dd>
            </div>
          </dl>
        </article>
      ))}
    </section>
  );
}

function CallsTable({ entries, now, listen }: { entries: LiveEntry[]; now: number; listen?: ListenAction }) {
  return (
    <section className="live-section" aria-labelledby="live-calls-title">
      <h2 id="live-calls-title" className="live-section__title">
        Calls in queues
      </h2>
      {listen?.unavailable && entries.some((entry) => entry.state === "connected") ? (
        <p id="live-listen-unavailable" className="live-section__hint">
          {listen.unavailable}
        </p>
      ) : null}
      {entries.length === 0 ? (
        <p className="live-section__empty">No calls are waiting or being answered.</p>
      ) : (
        <table className="live-table">
          <thead>
            <tr>
              <th scope="col">Caller</th>
              <th scope="col">Queue</th>
              <th scope="col">State</th>
              <th scope="col">Time</th>
              <th scope="col">Agent</th>
              {listen ? (
                <th scope="col">
                  <span className="visually-hidden">Listen</span>
                </th>
              ) : null}
            </tr>
          </thead>
          <tbody>
            {entries.map((entry) => {
              const since = entry.state === "connected" && entry.answeredAt ? entry.answeredAt : entry.enteredAt;
              const caller = entry.callerName ?? formatNumberForDisplay(entry.callerNumber);
              return (
                <tr key={entry.queueEntryId}>
                  <th scope="row">
                    <span className="live-table__caller">{caller}</span>
                    {entry.callerName ? <span className="live-table__number tabular">{formatNumberForDisplay(entry.callerNumber)}</span> : null}
                  </th>
                  <td>{entry.queueName}</td>
                  <td>{ENTRY_STATES[entry.state]}</td>
                  <td className="tabular">{formatDuration(now - Date.parse(since))}</td>
                  <td>{entry.agentName ?? "—"}</td>
                  {listen ? (
                    <td className="live-table__action">
                      {entry.state === "connected" ? (
                        <Button
                          size="sm"
                          icon={<Headphones />}
                          aria-label={`Listen to ${caller}`}
                          disabled={!listen.canStart}
                          aria-describedby={listen.unavailable ? "live-listen-unavailable" : undefined}
                          onClick={() => listen.listen({ callSessionId: entry.callSessionId, queueEntryId: entry.queueEntryId, label: `${isolated(caller)} · ${isolated(entry.queueName)}` })}
                        >
                          Listen
                        </Button>
                      ) : null}
                    </td>
                  ) : null}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

function AgentsTable({ agents, now, manage, onChanged }: { agents: LiveAgent[]; now: number; manage: boolean; onChanged: () => void }) {
  return (
    <section className="live-section" aria-labelledby="live-agents-title">
      <h2 id="live-agents-title" className="live-section__title">
        Agents
      </h2>
      <table className="live-table">
        <thead>
          <tr>
            <th scope="col">Agent</th>
            <th scope="col">Status</th>
            <th scope="col">For</th>
            {manage ? <th scope="col">Change status</th> : null}
          </tr>
        </thead>
        <tbody>
          {agents.map((agent) => (
            <tr key={agent.userId}>
              <th scope="row">{agent.name}</th>
              <td>
                <StatusBadge status={agent.status} reason={agent.reasonLabel} busy={agent} />
              </td>
              <td className="tabular">{formatDuration(now - Date.parse(agent.since))}</td>
              {manage ? (
                <td>
                  <AgentStatusSelect agent={agent} onChanged={onChanged} />
                </td>
              ) : null}
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

const LABELS: Record<AgentStatusValue, string> = { available: "Available", away: "Away", offline: "Offline" };

// A supervisor sets an agent's status (PUT /v1/agents/{userId}/status).
function AgentStatusSelect({ agent, onChanged }: { agent: LiveAgent; onChanged: () => void }) {
  const http = useHttpClient();
  const save = useMutation({
    mutationFn: (status: AgentStatusValue) =>
      http.request(`/v1/agents/${encodeURIComponent(agent.userId)}/status`, { method: "PUT", body: { status } }),
    onSuccess: onChanged,
  });
  return (
    <>
      <SelectField
        label={`Status of ${agent.name}`}
        labelHidden
        className="live-table__status"
        value={agent.status}
        disabled={save.isPending}
        onChange={(event) => save.mutate(event.target.value as AgentStatusValue)}
      >
        {AGENT_STATUSES.map((value) => (
          <option key={value} value={value}>
            {LABELS[value]}
          </option>
        ))}
      </SelectField>
      {save.isError ? <span className="live-table__error" role="alert">{save.error.message}</span> : null}
    </>
  );
}
