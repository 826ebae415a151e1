import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { X } from "lucide-react";
import { useState } from "react";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { AGENT_STATUSES, type AgentStatusValue } from "@/contracts/api/callcenter.schemas";
import { StatusBadge } from "@/shared/callcenter/status-badge";
import { formatDuration } from "@/shared/callcenter/format-duration";
import { useNow } from "@/shared/time/use-now";
import { useSessionState } from "@/shared/session/session-context";
import { Button, IconButton } from "@/shared/ui/button";
import { SelectField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { myStatusQuery, setAgentStatus, statusReasonsQuery } from "../api/agent-status";
import { STATUS_LABELS, dismissedKey } from "../model/status-text";
import "./agent-status.css";
import { failedWithoutData } from "@/shared/api/reachability";

function useMyStatus() {
  const http = useHttpClient();
  const { session } = useSessionState();
  const { plan } = useAccess();
  const workspaceId = session?.user.tenantId ?? "";
  const userId = session?.user.id ?? "";
  const enabled = plan.values.callcenter === true && userId !== "";
  const status = useQuery({ ...myStatusQuery(http, workspaceId, userId), enabled });
  return { http, workspaceId, userId, enabled, status };
}

// The user's own status for queue calls: available, away with a reason, or offline.
export function AgentStatusControl() {
  const { http, workspaceId, userId, enabled, status } = useMyStatus();
  const queryClient = useQueryClient();
  const reasons = useQuery({ ...statusReasonsQuery(http, workspaceId), enabled });
  const [reasonId, setReasonId] = useState<string>("");
  const save = useMutation({
    mutationFn: (body: { status: AgentStatusValue; reasonId?: string | null }) => setAgentStatus(http, body),
    onSuccess: (reply) => queryClient.setQueryData(myStatusQuery(http, workspaceId, userId).queryKey, reply),
  });
  const current = status.data?.agentStatus;
  const now = useNow(1000, Boolean(current));
  if (!enabled) return null;
  const active = (reasons.data?.reasons ?? []).filter((reason) => !reason.retired);
  // The choice shows at once; the saved status replaces it when the back-end answers.
  const shown = save.isPending ? save.variables.status : current?.status;
  const chosenReason = current?.status === "away" ? (current.reasonId ?? "") : reasonId;

  return (
    <section className="agent-status" aria-labelledby="agent-status-title">
      <div className="agent-status__now">
        <h2 id="agent-status-title" className="agent-status__title">
          Your status
        </h2>
        {current ? (
          <p className="agent-status__current">
            <StatusBadge status={current.status} reason={current.reasonLabel} />
            <span className="agent-status__since tabular">for {formatDuration(now - Date.parse(current.since))}</span>
          </p>
        ) : null}
      </div>
      <div className="agent-status__choices" role="radiogroup" aria-label="Status for queue calls">
        {AGENT_STATUSES.map((value) => (
          <label key={value} className={`agent-status__choice${shown === value ? " agent-status__choice--on" : ""}`}>
            <input
              type="radio"
              name="agent-status"
              checked={shown === value}
              disabled={!current || save.isPending}
              onChange={() => save.mutate({ status: value, ...(value === "away" ? { reasonId: chosenReason || null } : {}) })}
            />
            {STATUS_LABELS[value]}
          </label>
        ))}
        <SelectField
          id="agent-status-reason"
          label="Reason for away"
          className="agent-status__reason"
          value={chosenReason}
          disabled={!current || save.isPending}
          onChange={(event) => {
            setReasonId(event.target.value);
            if (current?.status === "away") save.mutate({ status: "away", reasonId: event.target.value || null });
          }}
        >
          <option value="">No reason</option>
          {active.map((reason) => (
            <option key={reason.id} value={reason.id}>
              {reason.label}
            </option>
          ))}
        </SelectField>
      </div>
      {save.isError ? <Notice tone="error">{save.error.message}</Notice> : null}
      {failedWithoutData(status) ? <Notice tone="error">{status.error.message}</Notice> : null}
    </section>
  );
}

function dismissed(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === "1";
  } catch {
    return false;
  }
}

// A reminder, on every screen, that queue calls don't reach a user who is away or offline.
export function AgentStatusReminder() {
  const { http, workspaceId, userId, enabled, status } = useMyStatus();
  const queryClient = useQueryClient();
  const [hidden, setHidden] = useState<string | null>(null);
  const save = useMutation({
    mutationFn: () => setAgentStatus(http, { status: "available" }),
    onSuccess: (reply) => queryClient.setQueryData(myStatusQuery(http, workspaceId, userId).queryKey, reply),
  });
  const current = status.data?.agentStatus;
  if (!enabled || !current || current.status === "available") return null;
  const key = dismissedKey(userId, current.since);
  if (hidden === key || dismissed(key)) return null;
  return (
    <div className="agent-status-reminder">
      <Notice>
        You're {STATUS_LABELS[current.status].toLowerCase()}
        {current.status === "away" && current.reasonLabel ? (
          <>
            {" ("}
            <bdi>{current.reasonLabel}</bdi>)
          </>
        ) : null}
        . Calls from your queues won't reach you.
      </Notice>
      <Button size="sm" busy={save.isPending} onClick={() => save.mutate()}>
        Set available
      </Button>
      <IconButton
        label="Dismiss the reminder"
        size="sm"
        icon={<X />}
        onClick={() => {
          try {
            window.localStorage.setItem(key, "1");
          } catch {
            // Dismissed for this page only.
          }
          setHidden(key);
        }}
      />
    </div>
  );
}
