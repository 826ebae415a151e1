import { type InfiniteData, useInfiniteQuery, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { CheckCheck, Hand, Info, Phone, PhoneMissed, Voicemail } from "lucide-react";
import { type HTMLAttributes, useCallback, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { errorText } from "@/shared/api/error-text";
import { readAgain } from "@/shared/api/read-again";
import { useHttpClient } from "@/shared/api/http-context";
import type { CallSessionDetail, InboxList } from "@/contracts/api/call-details.schemas";
import { type InboxState, callDetailKeys, followupApi, inboxQuery, mailboxesQuery } from "@/shared/calls/call-details-api";
import { CallAudioPlayer } from "@/shared/playback/call-audio-player";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { formatClock, formatShortTime } from "@/shared/time/format-time";
import { Button } from "@/shared/ui/button";
import { SelectField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import { WindowedList } from "@/shared/ui/windowed-list";
import { callerNumber, followupActions, followupText } from "../model/inbox-text";
import "./voicemail.css";
import { failedWithoutData } from "@/shared/api/reachability";

const TABS: Array<{ state: InboxState; label: string }> = [
  { state: "open", label: "Open" },
  { state: "mine", label: "Claimed by me" },
  { state: "handled", label: "Handled" },
];

const EMPTY: Record<InboxState, string> = {
  open: "Nothing waiting: every missed call and voicemail has been handled.",
  mine: "You haven't claimed anything.",
  handled: "Nothing handled yet.",
};

function useInboxActions(state: InboxState, mailboxId: string | null) {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const queryClient = useQueryClient();
  const listKey = callDetailKeys.inboxList(workspaceId, userId, state, mailboxId);
  // Without cancelling a "Load more" under way.
  const refresh = () => readAgain(queryClient, { queryKey: callDetailKeys.inbox(workspaceId, userId) });
  const claim = useMutation({ mutationFn: (id: string) => followupApi.claim(http, id), onSettled: () => void refresh() });
  // Marking handled takes the call off the list at once; a failure brings it back and says why.
  const handled = useMutation({
    mutationFn: (id: string) => followupApi.handled(http, id),
    onMutate: (id) => {
      const before = queryClient.getQueryData<InfiniteData<InboxList>>(listKey);
      if (before && state !== "handled") {
        queryClient.setQueryData<InfiniteData<InboxList>>(listKey, {
          ...before,
          pages: before.pages.map((p) => ({ ...p, items: p.items.filter((c) => c.id !== id) })),
        });
      }
      return { before };
    },
    onError: (_error, _id, context) => {
      if (context?.before) queryClient.setQueryData(listKey, context.before);
    },
    onSettled: () => void refresh(),
  });
  const listened = useMutation({ mutationFn: (id: string) => followupApi.listened(http, id), onSuccess: () => void refresh() });
  return { claim, handled, listened };
}

const callKey = (call: CallSessionDetail) => call.id;

function InboxRow({
  call,
  actions,
  userId,
  onAudio,
  ...rest
}: HTMLAttributes<HTMLLIElement> & {
  call: CallSessionDetail;
  actions: ReturnType<typeof useInboxActions>;
  userId: string;
  // The row's voicemail started playing.
  onAudio: (id: string) => void;
}) {
  const number = callerNumber(call);
  const shown = number ? formatNumberForDisplay(number) : "Unknown caller";
  const who = call.remoteName ?? shown;
  const can = followupActions(call.followup, userId);
  const claiming = actions.claim.isPending && actions.claim.variables === call.id;
  const handling = actions.handled.isPending && actions.handled.variables === call.id;
  const state = call.followup?.state ?? "open";
  return (
    <li {...rest} className="inbox-row" aria-label={`${call.voicemail ? "Voicemail" : "Missed call"} from ${who}`}>
      <span className={`inbox-row__icon${call.voicemail ? " inbox-row__icon--voicemail" : ""}`} aria-hidden="true">
        {call.voicemail ? <Voicemail /> : <PhoneMissed />}
      </span>
      <div className="inbox-row__main">
        <p className="inbox-row__who">
          {call.contactId ? <Link to={`/contacts/${encodeURIComponent(call.contactId)}`}>{who}</Link> : <bdi>{who}</bdi>}
          {call.remoteName ? <span className="inbox-row__number tabular"> · {shown}</span> : null}
        </p>
        <p className="inbox-row__meta">
          {call.voicemail ? `Voicemail · ${formatClock(call.voicemail.durationSeconds)}` : "Missed call"}
          {call.mailbox ? (
            <>
              {" · "}
              <bdi>{call.mailbox.name}</bdi>
            </>
          ) : null}{" "}
          · <time dateTime={call.startedAt}>{formatShortTime(call.startedAt)}</time>
          {call.voicemail?.listenedAt ? " · Listened" : ""}
        </p>
        {call.voicemail ? (
          <CallAudioPlayer
            callSessionId={call.id}
            kind="voicemail"
            label={`Voicemail from ${who}`}
            durationSeconds={call.voicemail.durationSeconds}
            onPlay={() => {
              onAudio(call.id);
              if (!call.voicemail?.listenedAt) actions.listened.mutate(call.id);
            }}
          />
        ) : null}
      </div>
      <div className="inbox-row__side">
        <span className={`inbox-state inbox-state--${state}`}>
          <Sentence>{followupText(call.followup, userId)}</Sentence>
        </span>
        <div className="inbox-row__actions">
          {can.claim ? (
            <Button size="sm" icon={<Hand />} busy={claiming} onClick={() => actions.claim.mutate(call.id)} aria-label={`Claim, ${who}`}>
              Claim
            </Button>
          ) : null}
          {can.markHandled ? (
            <Button size="sm" variant="primary" icon={<CheckCheck />} busy={handling} onClick={() => actions.handled.mutate(call.id)} aria-label={`Mark handled, ${who}`}>
              Mark handled
            </Button>
          ) : null}
          {number ? (
            <Link className="ui-button ui-button--ghost ui-button--sm" to={`/dial?to=${encodeURIComponent(number)}`} aria-label={`Call back ${who}`}>
              <span className="ui-button__icon" aria-hidden="true">
                <Phone />
              </span>
              Call back
            </Link>
          ) : null}
          <Link className="ui-button ui-button--ghost ui-button--sm" to={`?call=${encodeURIComponent(call.id)}`} aria-label={`Details, ${who}`}>
            <span className="ui-button__icon" aria-hidden="true">
              <Info />
            </span>
            Details
          </Link>
        </div>
      </div>
    </li>
  );
}

export function VoicemailScreen() {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const [params, setParams] = useSearchParams();
  const stateParam = params.get("state");
  const state: InboxState = stateParam === "mine" || stateParam === "handled" ? stateParam : "open";
  const mailboxes = useQuery(mailboxesQuery(http, workspaceId, userId));
  const boxParam = params.get("box");
  const mailboxId = boxParam && mailboxes.data?.options.some((o) => o.value === boxParam) ? boxParam : null;
  const query = useInfiniteQuery(inboxQuery(http, workspaceId, userId, state, mailboxId));
  const actions = useInboxActions(state, mailboxId);
  const calls = query.data?.pages.flatMap((p) => p.items) ?? [];
  const failure = actions.claim.error ?? actions.handled.error;
  // Rows whose voicemail was played stay in the page, so that it goes on playing wherever the list scrolls.
  const [withAudio, setWithAudio] = useState<readonly string[]>([]);
  const onAudio = useCallback((id: string) => setWithAudio((ids) => (ids.includes(id) ? ids : [...ids, id])), []);
  const row = (call: CallSessionDetail) => <InboxRow call={call} actions={actions} userId={userId} onAudio={onAudio} />;

  const link = (next: InboxState) => {
    const search = new URLSearchParams(params);
    search.delete("call");
    if (next === "open") search.delete("state");
    else search.set("state", next);
    const text = search.toString();
    return `/voicemail${text ? `?${text}` : ""}`;
  };

  let body;
  if (query.isPending) body = <Spinner label="Loading voicemail and missed calls…" />;
  else if (failedWithoutData(query)) body = <Notice tone="error">{errorText(query.error, "Voicemail and missed calls could not be loaded.")}</Notice>;
  else if (calls.length === 0)
    body = (
      <EmptyState icon={<Voicemail />} title="All clear">
        <p>{EMPTY[state]}</p>
      </EmptyState>
    );
  else
    body = (
      <>
        <WindowedList
          className="inbox-list"
          aria-label={`${TABS.find((t) => t.state === state)?.label ?? ""} voicemail and missed calls`}
          items={calls}
          itemKey={callKey}
          row={row}
          rowHeight={96}
          keep={withAudio}
        />
        {query.hasNextPage ? (
          <div className="inbox-more">
            <Button busy={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>
              Load more
            </Button>
          </div>
        ) : null}
      </>
    );

  return (
    <Page title="Voicemail & Missed" description="Calls your line missed, and the team's shared boxes: claim a call so nobody else returns it, listen, then mark it handled.">
      <div className="inbox-bar">
        <nav className="inbox-tabs" aria-label="Voicemail and missed calls">
          {TABS.map((tab) => (
            <Link key={tab.state} to={link(tab.state)} className={`inbox-tabs__link${tab.state === state ? " active" : ""}`} aria-current={tab.state === state ? "page" : undefined}>
              {tab.label}
            </Link>
          ))}
        </nav>
        {mailboxes.data && mailboxes.data.options.length > 1 ? (
          <SelectField
            id="inbox-box"
            label="Box"
            className="inbox-filter"
            value={mailboxId ?? ""}
            onChange={(e) =>
              setParams((current) => {
                const next = new URLSearchParams(current);
                if (e.target.value) next.set("box", e.target.value);
                else next.delete("box");
                return next;
              })
            }
          >
            <option value="">All boxes</option>
            {mailboxes.data.options.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </SelectField>
        ) : null}
      </div>
      {failure ? <Notice tone="error">{errorText(failure, "That didn't go through. Please try again.")}</Notice> : null}
      {body}
    </Page>
  );
}
