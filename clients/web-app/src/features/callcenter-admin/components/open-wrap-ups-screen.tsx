import { useMutation } from "@tanstack/react-query";
import { ClipboardCheck } from "lucide-react";
import { type FormEvent, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { type WrapUpObligation, obligationReplySchema, wrapUpObligationsReplySchema } from "@/contracts/api/callcenter.schemas";
import { FreshnessMark } from "@/shared/callcenter/status-badge";
import { useLiveQuery } from "@/shared/callcenter/use-live-query";
import { formatDuration } from "@/shared/callcenter/format-duration";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import { WindowedList } from "@/shared/ui/windowed-list";
import { adminKeys, useWorkspaceId } from "../api/admin-api";
import "./admin.css";

// Wrap-ups agents have not finished; a supervisor finishes a stuck one with a reason.
const obligationKey = (obligation: WrapUpObligation) => obligation.id;

export function OpenWrapUpsScreen() {
  const http = useHttpClient();
  const workspaceId = useWorkspaceId();
  const live = useLiveQuery(
    {
      queryKey: adminKeys.openWrapUps(workspaceId),
      queryFn: async ({ signal }) => (await http.requestParsed("/v1/wrap-up-obligations?status=open", wrapUpObligationsReplySchema, { signal })).obligations,
    },
    true,
  );
  const [finishing, setFinishing] = useState<WrapUpObligation | null>(null);
  const open = live.query.data;
  const row = (obligation: WrapUpObligation) => (
    <li className="ui-list-row admin-row" aria-label={obligation.userName}>
      <span className="ui-list-row__leading" aria-hidden="true">
        <ClipboardCheck />
      </span>
      <span className="ui-list-row__text">
        <span className="ui-list-row__title">{obligation.userName}</span>
        <span className="ui-list-row__subtitle">
          <Sentence>{[obligation.queueName ? isolated(obligation.queueName) : null, obligation.callerNumber ? formatNumberForDisplay(obligation.callerNumber) : null].filter(Boolean).join(" · ")}</Sentence> · open for{" "}
          <span className="tabular">{formatDuration(live.now - Date.parse(obligation.openedAt))}</span>
        </span>
      </span>
      <span className="admin-row__actions">
        <Button size="sm" aria-label={`Finish the wrap-up of ${obligation.userName}`} onClick={() => setFinishing(obligation)}>
          Finish
        </Button>
      </span>
    </li>
  );
  return (
    <Page title="Open wrap-ups" description="Wrap-ups that still hold an agent's next call." actions={<FreshnessMark readAt={live.readAt} now={live.now} stale={live.stale} />}>
      {live.query.error && !open ? <Notice tone="error">{live.query.error.message}</Notice> : null}
      {!open && !live.query.error ? <Spinner label="Loading open wrap-ups…" /> : null}
      {open && open.length === 0 ? (
        <EmptyState icon={<ClipboardCheck />} title="No open wrap-ups">
          Every agent has finished their wrap-ups.
        </EmptyState>
      ) : null}
      {open && open.length > 0 ? (
        <WindowedList className="ui-list admin-list" aria-label="Open wrap-ups" items={open} itemKey={obligationKey} row={row} rowHeight={57} />
      ) : null}
      {finishing ? <FinishDialog obligation={finishing} onClose={() => setFinishing(null)} onDone={() => live.refresh()} /> : null}
    </Page>
  );
}

function FinishDialog({ obligation, onClose, onDone }: { obligation: WrapUpObligation; onClose: () => void; onDone: () => void }) {
  const http = useHttpClient();
  const [reason, setReason] = useState("");
  const [missing, setMissing] = useState(false);
  const finish = useMutation({
    mutationFn: () =>
      http.requestParsed(`/v1/wrap-up-obligations/${encodeURIComponent(obligation.id)}/override`, obligationReplySchema, { method: "POST", body: { reason: reason.trim() } }),
    onSuccess: () => {
      onDone();
      onClose();
    },
  });
  function submit(event: FormEvent) {
    event.preventDefault();
    setMissing(!reason.trim());
    if (reason.trim()) finish.mutate();
  }
  return (
    <Dialog open title={`Finish the wrap-up of ${isolated(obligation.userName)}`} onClose={onClose}>
      <form className="admin-form" onSubmit={submit} noValidate>
        <p className="admin-form__text">Their next call no longer waits for it. They'll be told that a supervisor finished it.</p>
        <div className="ui-field">
          <label className="ui-field__label" htmlFor="override-reason">
            Reason
          </label>
          <textarea
            id="override-reason"
            className="ui-field__input admin-textarea"
            rows={3}
            value={reason}
            aria-invalid={missing || undefined}
            aria-describedby={missing ? "override-reason-error" : undefined}
            onChange={(event) => setReason(event.target.value)}
          />
          {missing ? (
            <p id="override-reason-error" className="ui-field__error">
              Say why the wrap-up is finished for them.
            </p>
          ) : null}
        </div>
        {finish.isError ? <Notice tone="error">{finish.error.message}</Notice> : null}
        <div className="admin-form__actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={finish.isPending}>
            Finish wrap-up
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
