import { useInfiniteQuery } from "@tanstack/react-query";
import { MessageSquare } from "lucide-react";
import { NavLink } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { formatShortTime } from "@/shared/time/format-time";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import { WindowedList } from "@/shared/ui/windowed-list";
import { conversationListQuery } from "../api/messages-api";
import type { Conversation } from "@/contracts/api/messages.schemas";
import { conversationPreview } from "../model/conversation-preview";
import { failedWithoutData } from "@/shared/api/reachability";

export function conversationTitle(conversation: Conversation): string {
  return conversation.contact?.name ?? formatNumberForDisplay(conversation.counterpartNumber);
}

const conversationKey = (conversation: Conversation) => conversation.id;

// The conversations of one line (or of all the user's lines), newest first.
export function ConversationList({ senderId, showLine }: { senderId: string | null; showLine: boolean }) {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const query = useInfiniteQuery(conversationListQuery(http, workspaceId, senderId));
  const conversations = query.data?.pages.flatMap((p) => p.items) ?? [];
  const now = new Date();
  if (query.isPending) return <Spinner label="Loading conversations…" />;
  if (failedWithoutData(query)) return <Notice tone="error">{errorText(query.error, "Conversations could not be loaded.")}</Notice>;
  if (conversations.length === 0)
    return (
      <p className="conversations__empty">
        <MessageSquare aria-hidden="true" /> No conversations yet.
      </p>
    );
  return (
    <>
      <WindowedList
        className="conversations"
        aria-label="Conversations"
        items={conversations}
        itemKey={conversationKey}
        rowHeight={72}
        row={(c) => {
          const title = conversationTitle(c);
          const unread = c.unreadCount > 0;
          return (
            <li>
              <NavLink to={`/messages/${encodeURIComponent(c.id)}`} className={`conversation${unread ? " conversation--unread" : ""}`}>
                <span className="conversation__top">
                  <span className="conversation__name">{title}</span>
                  {c.lastMessage ? (
                    <time className="conversation__time" dateTime={c.lastMessage.createdAt}>
                      {formatShortTime(c.lastMessage.createdAt, now)}
                    </time>
                  ) : null}
                </span>
                <span className="conversation__bottom">
                  <span className="conversation__preview">
                    <Sentence>{conversationPreview(c, userId)}</Sentence>
                  </span>
                  {unread ? (
                    <span className="conversation__badge">
                      {c.unreadCount}
                      <span className="visually-hidden"> unread</span>
                    </span>
                  ) : null}
                </span>
                {showLine ? <span className="conversation__line">via {formatNumberForDisplay(c.senderNumber)}</span> : null}
              </NavLink>
            </li>
          );
        }}
      />
      {query.hasNextPage ? (
        <div className="conversations__more">
          <Button size="sm" busy={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>
            Load more conversations
          </Button>
        </div>
      ) : null}
    </>
  );
}
