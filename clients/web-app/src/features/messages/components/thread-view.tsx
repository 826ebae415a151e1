import { type InfiniteData, useInfiniteQuery, useMutation, useQueryClient } from "@tanstack/react-query";
import { Ban, Phone, Trash2, UserPlus } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import { isApiError } from "@/shared/api/api-error";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { formatDateTime } from "@/shared/time/format-time";
import { Button, IconButton } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Spinner } from "@/shared/ui/page";
import { messageKeys, messagesApi, threadQuery } from "../api/messages-api";
import type { ConversationList, Message, Thread } from "@/contracts/api/messages.schemas";
import { useMessaging } from "../hooks/use-messaging";
import { outgoingBody } from "../model/compose";
import { Composer } from "./composer";
import { conversationTitle } from "./conversation-list";

const STATUS_TEXT: Record<Message["status"], string> = {
  queued: "Sending…",
  sent: "Sent",
  delivered: "Delivered",
  failed: "Not delivered",
  received: "",
};

function Bubble({ message, onRemove }: { message: Message; onRemove: (message: Message) => void }) {
  const mine = message.direction === "outbound";
  return (
    <li className={`bubble-row${mine ? " bubble-row--mine" : ""}`}>
      <div className={`bubble${mine ? " bubble--mine" : ""}${message.body === null ? " bubble--removed" : ""}`}>
        <p className="bubble__body" dir={message.body === null ? undefined : "auto"}>
          {message.body ?? "Message removed"}
        </p>
        <p className="bubble__meta">
          <time dateTime={message.createdAt}>{formatDateTime(message.createdAt)}</time>
          {mine && message.author ? (
            <>
              {" · "}
              <bdi>{message.author.name}</bdi>
            </>
          ) : null}
          {mine && STATUS_TEXT[message.status] ? ` · ${STATUS_TEXT[message.status]}` : ""}
        </p>
      </div>
      {message.body !== null ? <IconButton label="Remove the text of this message" icon={<Trash2 />} size="sm" className="bubble__remove" onClick={() => onRemove(message)} /> : null}
    </li>
  );
}

export function ThreadView({ conversationId }: { conversationId: string }) {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const { settings } = useMessaging();
  const query = useInfiniteQuery(threadQuery(http, workspaceId, conversationId));
  const [pending, setPending] = useState<{ text: string; at: string } | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<Message | null>(null);
  const end = useRef<HTMLLIElement>(null);
  const threadKey = messageKeys.thread(workspaceId, conversationId);
  const conversation = query.data?.pages[0]?.conversation;

  // Reading the conversation clears its unread mark at once; a failure puts it back and says so.
  const markRead = useMutation({
    mutationFn: () => messagesApi.markRead(http, conversationId),
    onMutate: () => {
      const lists = queryClient.getQueriesData<InfiniteData<ConversationList>>({ queryKey: messageKeys.conversations(workspaceId) });
      for (const [key, data] of lists) {
        if (!data) continue;
        queryClient.setQueryData(key, {
          ...data,
          pages: data.pages.map((p) => ({ ...p, items: p.items.map((c) => (c.id === conversationId ? { ...c, unreadCount: 0 } : c)) })),
        });
      }
      return { lists };
    },
    onError: (_error, _vars, context) => {
      for (const [key, data] of context?.lists ?? []) queryClient.setQueryData(key, data);
    },
  });
  const unread = conversation?.unreadCount ?? 0;
  const markReadRef = useRef(markRead);
  markReadRef.current = markRead;
  useEffect(() => {
    if (unread > 0 && !markReadRef.current.isPending) markReadRef.current.mutate();
  }, [unread, conversationId]);

  const removeBody = useMutation({
    mutationFn: (message: Message) => messagesApi.removeBody(http, conversationId, message.id),
    onSuccess: ({ message }) => {
      queryClient.setQueryData<InfiniteData<Thread>>(threadKey, (data) =>
        data ? { ...data, pages: data.pages.map((p) => ({ ...p, messages: p.messages.map((m) => (m.id === message.id ? message : m)) })) } : data,
      );
      setRemoving(null);
      void queryClient.invalidateQueries({ queryKey: messageKeys.conversations(workspaceId) });
    },
  });

  const messages = [...(query.data?.pages ?? [])].reverse().flatMap((p) => p.messages);
  const count = messages.length;
  useEffect(() => {
    end.current?.scrollIntoView({ block: "end" });
  }, [count, pending]);

  if (query.isPending) return <Spinner label="Loading the conversation…" />;
  if (!conversation) {
    const missing = isApiError(query.error) && query.error.status === 404;
    return missing ? (
      <EmptyState title="This conversation doesn't exist">
        <p>
          <Link to="/messages">Back to Messages</Link>
        </p>
      </EmptyState>
    ) : (
      <Notice tone="error">{errorText(query.error, "The conversation could not be loaded.")}</Notice>
    );
  }

  const title = conversationTitle(conversation);
  const send = async (text: string): Promise<boolean> => {
    setSendError(null);
    // The text shows at once as sending; a failure takes it away again and says why.
    setPending({ text: text.trim(), at: new Date().toISOString() });
    try {
      await messagesApi.send(http, { senderId: conversation.senderId, to: conversation.counterpartNumber, body: outgoingBody(text, settings.signature) }, crypto.randomUUID());
      await queryClient.invalidateQueries({ queryKey: threadKey });
      void queryClient.invalidateQueries({ queryKey: messageKeys.conversations(workspaceId) });
      return true;
    } catch (error) {
      setSendError(errorText(error, "The message could not be sent. Please try again."));
      return false;
    } finally {
      setPending(null);
    }
  };

  return (
    <section className="thread" aria-labelledby="thread-title">
      <header className="thread__header">
        <div>
          <h2 id="thread-title" className="thread__title">
            {title}
          </h2>
          <p className="thread__subtitle tabular">
            {conversation.contact ? `${formatNumberForDisplay(conversation.counterpartNumber)} · ` : ""}
            via {formatNumberForDisplay(conversation.senderNumber)}
          </p>
        </div>
        <div className="thread__actions">
          <Link className="ui-button ui-button--secondary ui-button--sm" to={`/dial?to=${encodeURIComponent(conversation.counterpartNumber)}`}>
            <span className="ui-button__icon" aria-hidden="true">
              <Phone />
            </span>
            Call
          </Link>
          {conversation.contact ? (
            <Link className="ui-button ui-button--ghost ui-button--sm" to={`/contacts/${encodeURIComponent(conversation.contact.id)}`}>
              View contact
            </Link>
          ) : (
            <Link className="ui-button ui-button--ghost ui-button--sm" to={`/contacts/new?number=${encodeURIComponent(conversation.counterpartNumber)}`}>
              <span className="ui-button__icon" aria-hidden="true">
                <UserPlus />
              </span>
              Add contact
            </Link>
          )}
        </div>
      </header>
      {markRead.isError ? <Notice tone="error">{errorText(markRead.error, "This conversation could not be marked as read.")}</Notice> : null}
      <ol className="thread__messages" aria-label={`Messages with ${title}`}>
        {query.hasNextPage ? (
          <li className="thread__older">
            <Button size="sm" variant="ghost" busy={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>
              Show earlier messages
            </Button>
          </li>
        ) : null}
        {messages.map((message) => (
          <Bubble key={message.id} message={message} onRemove={setRemoving} />
        ))}
        {pending ? (
          <li className="bubble-row bubble-row--mine">
            <div className="bubble bubble--mine bubble--pending">
              <p className="bubble__body" dir="auto">
                {pending.text}
              </p>
              <p className="bubble__meta">Sending…</p>
            </div>
          </li>
        ) : null}
        <li ref={end} aria-hidden="true" className="thread__end" />
      </ol>
      {conversation.optedOut ? (
        <Notice tone="info">
          <Ban aria-hidden="true" className="thread__notice-icon" /> This recipient opted out. They must text START before you can send again.
        </Notice>
      ) : null}
      {sendError ? <Notice tone="error">{sendError}</Notice> : null}
      <Composer key={conversationId} label={`Message to ${title}`} draftKey={`conversation:${conversationId}`} enterToSend={settings.enterToSend} disabled={conversation.optedOut} busy={pending !== null} onSend={send} />
      <Dialog
        open={removing !== null}
        title="Remove this message's text?"
        onClose={() => setRemoving(null)}
        actions={
          <>
            <Button onClick={() => setRemoving(null)}>Cancel</Button>
            <Button variant="danger" icon={<Trash2 />} busy={removeBody.isPending} onClick={() => removing && removeBody.mutate(removing)}>
              Remove text
            </Button>
          </>
        }
      >
        <p>The text is deleted for everyone in the workspace. The conversation keeps a line saying a message was removed.</p>
        {removeBody.isError ? <Notice tone="error">{errorText(removeBody.error, "The text could not be removed.")}</Notice> : null}
      </Dialog>
    </section>
  );
}
