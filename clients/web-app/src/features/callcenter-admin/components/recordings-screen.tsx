import { useInfiniteQuery } from "@tanstack/react-query";
import { useState } from "react";
import { Disc3, PhoneIncoming, PhoneOutgoing } from "lucide-react";
import { useHttpClient } from "@/shared/api/http-context";
import { type Recording, recordingsReplySchema } from "@/contracts/api/callcenter.schemas";
import { CallAudioPlayer } from "@/shared/playback/call-audio-player";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { formatDateTime } from "@/shared/time/format-time";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import { WindowedList } from "@/shared/ui/windowed-list";
import { adminKeys, useWorkspaceId } from "../api/admin-api";
import "./admin.css";
import { failedWithoutData } from "@/shared/api/reachability";

const PAGE_SIZE = 25;

const recordingKey = (item: Recording) => item.callSessionId;

// The team's recorded calls, newest first, each playable on request.
export function RecordingsScreen() {
  const http = useHttpClient();
  const workspaceId = useWorkspaceId();
  const recordings = useInfiniteQuery({
    queryKey: adminKeys.recordings(workspaceId),
    queryFn: ({ pageParam, signal }) =>
      http.requestParsed(`/call-sessions?view=recordings&limit=${PAGE_SIZE}${pageParam ? `&cursor=${encodeURIComponent(pageParam)}` : ""}`, recordingsReplySchema, { signal }),
    initialPageParam: "",
    getNextPageParam: (last) => last.nextCursor ?? undefined,
    staleTime: 30_000,
  });
  const items = recordings.data?.pages.flatMap((page) => page.items) ?? [];
  // Rows whose recording was played stay in the page, so that it goes on playing wherever the list scrolls.
  const [withAudio, setWithAudio] = useState<readonly string[]>([]);
  const onAudio = (id: string) => setWithAudio((ids) => (ids.includes(id) ? ids : [...ids, id]));
  const row = (item: Recording) => {
    const remote = item.remoteName ?? (item.remoteNumber ? formatNumberForDisplay(item.remoteNumber) : "Unknown caller");
    const label = `Recording of ${item.agentName ?? "a call"} with ${remote}`;
    return (
      <li className="ui-list-row admin-row" aria-label={label}>
        <span className="ui-list-row__leading" aria-hidden="true">
          {item.direction === "inbound" ? <PhoneIncoming /> : <PhoneOutgoing />}
        </span>
        <span className="ui-list-row__text">
          <span className="ui-list-row__title">
            {item.agentName === null ? "Someone" : <bdi>{item.agentName}</bdi>} with <bdi>{remote}</bdi>
          </span>
          <span className="ui-list-row__subtitle">
            <Sentence>
              {[item.queueName ? isolated(item.queueName) : null, formatDateTime(item.startedAt), item.direction === "inbound" ? "Inbound" : "Outbound"].filter(Boolean).join(" · ")}
            </Sentence>
          </span>
        </span>
        <span className="admin-row__actions">
          <CallAudioPlayer callSessionId={item.callSessionId} kind="recording" label={label} durationSeconds={item.durationSeconds} onPlay={() => onAudio(item.callSessionId)} />
        </span>
      </li>
    );
  };
  return (
    <Page title="Recordings" description="Recorded calls of your team. Audio is fetched when you press Play and never kept.">
      {recordings.isPending ? <Spinner label="Loading recordings…" /> : null}
      {failedWithoutData(recordings) ? <Notice tone="error">{recordings.error.message}</Notice> : null}
      {recordings.isSuccess && items.length === 0 ? (
        <EmptyState icon={<Disc3 />} title="No recordings yet">
          Calls of your team that are recorded appear here.
        </EmptyState>
      ) : null}
      {items.length > 0 ? (
        <WindowedList className="ui-list admin-list" aria-label="Recordings" items={items} itemKey={recordingKey} row={row} rowHeight={64} keep={withAudio} />
      ) : null}
      {recordings.hasNextPage ? (
        <div>
          <Button busy={recordings.isFetchingNextPage} onClick={() => void recordings.fetchNextPage()}>
            Show more
          </Button>
        </div>
      ) : null}
    </Page>
  );
}
