import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { type ReactNode, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { callDetailKeys, callDetailQuery, followupApi, transcriptQuery } from "@/shared/calls/call-details-api";
import type { CallSessionDetail } from "@/contracts/api/call-details.schemas";
import { CallAudioPlayer } from "@/shared/playback/call-audio-player";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { formatClock, formatDateTime } from "@/shared/time/format-time";
import { Dialog } from "@/shared/ui/dialog";
import { Notice } from "@/shared/ui/notice";
import { Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import { CALL_NOT_OPENED, NO_TRANSCRIPT, callNumbers, callOutcome, rememberSection, sectionOpen, transcriptTime } from "../model/call-detail-text";
import "./call-details.css";
import { failedWithoutData } from "@/shared/api/reachability";
import { pageLocalStorage } from "@/shared/storage/kept-settings";

const storage = pageLocalStorage;

// A part of the details that the user may fold away; it stays as they left it.
function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  const [open, setOpen] = useState(() => sectionOpen(storage(), id));
  return (
    <details
      className="call-section"
      open={open}
      onToggle={(event) => {
        const next = (event.currentTarget as HTMLDetailsElement).open;
        setOpen(next);
        rememberSection(storage(), id, next);
      }}
    >
      <summary className="call-section__title">{title}</summary>
      <div className="call-section__body">{children}</div>
    </details>
  );
}

function TranscriptSection({ callSessionId }: { callSessionId: string }) {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const query = useQuery(transcriptQuery(http, workspaceId, userId, callSessionId));
  let body;
  if (query.isPending) body = <Spinner label="Loading the transcript…" />;
  else if (failedWithoutData(query)) body = <Notice tone="error">The transcript could not be loaded.</Notice>;
  else if (query.data === null) body = <p className="call-muted">{NO_TRANSCRIPT}</p>;
  else
    body = (
      <ol className="transcript" aria-label="Transcript">
        {query.data.segments.map((segment) => (
          <li key={`${segment.startMs}-${segment.speaker}`} className={`transcript__line transcript__line--${segment.speaker}`}>
            <span className="transcript__who">
              {segment.name ?? (segment.speaker === "agent" ? "Agent" : "Caller")} <time className="transcript__time tabular">{transcriptTime(segment.startMs)}</time>
            </span>
            <span className="transcript__text">{segment.text}</span>
          </li>
        ))}
      </ol>
    );
  return (
    <Section id="transcript" title="Transcript">
      {body}
    </Section>
  );
}

function Details({ call }: { call: CallSessionDetail }) {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const queryClient = useQueryClient();
  const listened = useMutation({
    mutationFn: () => followupApi.listened(http, call.id),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: callDetailKeys.detail(workspaceId, userId, call.id) });
      void queryClient.invalidateQueries({ queryKey: callDetailKeys.inbox(workspaceId, userId) });
    },
  });
  const { remote, own } = callNumbers(call);
  const remoteShown = remote ? formatNumberForDisplay(remote) : "Unknown number";
  const who = call.remoteName ?? remoteShown;
  return (
    <div className="call-detail">
      <dl className="call-facts">
        <div>
          <dt>With</dt>
          <dd>
            {call.contactId ? <Link to={`/contacts/${encodeURIComponent(call.contactId)}`}>{who}</Link> : who}
            {call.remoteName ? <span className="call-muted tabular"> · {remoteShown}</span> : null}
          </dd>
        </div>
        <div>
          <dt>Call</dt>
          <dd>{callOutcome(call)}</dd>
        </div>
        <div>
          <dt>Started</dt>
          <dd>
            <time dateTime={call.startedAt}>{formatDateTime(call.startedAt)}</time>
          </dd>
        </div>
        {call.durationSeconds !== null ? (
          <div>
            <dt>Duration</dt>
            <dd className="tabular">{formatClock(call.durationSeconds)}</dd>
          </div>
        ) : null}
        {own ? (
          <div>
            <dt>{call.mailbox ? "Box" : "Line"}</dt>
            <dd className="tabular">
              <Sentence>{call.mailbox ? `${isolated(call.mailbox.name)} · ${formatNumberForDisplay(own)}` : formatNumberForDisplay(own)}</Sentence>
            </dd>
          </div>
        ) : null}
        {call.followup ? (
          <div>
            <dt>Follow-up</dt>
            <dd>
              <Sentence>
                {call.followup.state === "handled"
                  ? `Handled by ${call.followup.handledBy ? isolated(call.followup.handledBy.name) : "a teammate"}`
                  : call.followup.state === "claimed"
                    ? `Claimed by ${call.followup.claimedBy ? isolated(call.followup.claimedBy.name) : "a teammate"}`
                    : "Open"}
              </Sentence>
            </dd>
          </div>
        ) : null}
      </dl>
      {call.voicemail ? (
        <Section id="voicemail" title="Voicemail">
          <CallAudioPlayer
            callSessionId={call.id}
            kind="voicemail"
            label={`Voicemail from ${who}`}
            durationSeconds={call.voicemail.durationSeconds}
            onPlay={() => {
              if (!call.voicemail?.listenedAt) listened.mutate();
            }}
          />
        </Section>
      ) : null}
      {call.recording ? (
        <Section id="recording" title="Recording">
          <CallAudioPlayer callSessionId={call.id} kind="recording" label={`Recording of the call with ${who}`} durationSeconds={call.recording.durationSeconds} />
        </Section>
      ) : null}
      <TranscriptSection callSessionId={call.id} />
    </div>
  );
}

/** The details of the call named by the address's ?call=, over whatever screen is open. */
export function CallDetailHost() {
  const [params, setParams] = useSearchParams();
  const callSessionId = params.get("call");
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const query = useQuery({ ...callDetailQuery(http, workspaceId, userId, callSessionId ?? ""), enabled: callSessionId !== null && workspaceId !== "" });
  if (!callSessionId) return null;
  const close = () =>
    setParams(
      (current) => {
        const next = new URLSearchParams(current);
        next.delete("call");
        return next;
      },
      { replace: true },
    );
  return (
    <Dialog open wide title="Call details" onClose={close}>
      {query.isPending ? <Spinner label="Loading the call…" /> : failedWithoutData(query) ? <Notice tone="error">{CALL_NOT_OPENED}</Notice> : <Details call={query.data} />}
    </Dialog>
  );
}
