import { MessageSquare, MessageSquarePlus } from "lucide-react";
import { Link, useParams, useSearchParams } from "react-router";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { SelectField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page } from "@/shared/ui/page";
import { errorText } from "@/shared/api/error-text";
import { useMessaging } from "../hooks/use-messaging";
import { ConversationList } from "./conversation-list";
import { NewMessage } from "./new-message";
import { ThreadView } from "./thread-view";
import "./messages.css";

// Conversations per line on the left; the open conversation, or a new message, on the right.
export function MessagesScreen() {
  const { threadId } = useParams();
  const [params, setParams] = useSearchParams();
  const { senders, error } = useMessaging();
  const line = params.get("line");
  const senderId = line && senders.some((s) => s.id === line) ? line : null;
  const to = params.get("to");
  const composing = threadId === undefined && (to !== null || params.has("new"));

  let pane;
  if (threadId) pane = <ThreadView key={threadId} conversationId={threadId} />;
  else if (composing) pane = <NewMessage key={to ?? "new"} initialTo={to ?? ""} />;
  else
    pane = (
      <EmptyState icon={<MessageSquare />} title="Pick a conversation">
        <p>Or start a new one.</p>
      </EmptyState>
    );

  return (
    <Page
      title="Messages"
      actions={
        <Link to="/messages?new" className="ui-button ui-button--primary ui-button--md">
          <span className="ui-button__icon" aria-hidden="true">
            <MessageSquarePlus />
          </span>
          New message
        </Link>
      }
    >
      {error ? <Notice tone="error">{errorText(error, "Your lines could not be loaded.")}</Notice> : null}
      <div className="messages-layout">
        <aside className="messages-layout__list" aria-label="Conversation list">
          {senders.length > 1 ? (
            <SelectField
              id="messages-line"
              label="Line"
              value={senderId ?? ""}
              onChange={(e) =>
                setParams((current) => {
                  const next = new URLSearchParams(current);
                  if (e.target.value) next.set("line", e.target.value);
                  else next.delete("line");
                  return next;
                })
              }
            >
              <option value="">All lines</option>
              {senders.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.label} · {formatNumberForDisplay(s.e164)}
                </option>
              ))}
            </SelectField>
          ) : null}
          <ConversationList senderId={senderId} showLine={senderId === null && senders.length > 1} />
        </aside>
        <div className="messages-layout__pane">{pane}</div>
      </div>
    </Page>
  );
}
