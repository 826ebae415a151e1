import { useQueryClient } from "@tanstack/react-query";
import { type FormEvent, useState } from "react";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import { parsePhoneInput } from "@/shared/contacts/phone-input";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Notice } from "@/shared/ui/notice";
import { SelectField, TextField } from "@/shared/ui/field";
import { messageKeys, messagesApi } from "../api/messages-api";
import { useMessaging } from "../hooks/use-messaging";
import { outgoingBody } from "../model/compose";
import { Composer } from "./composer";

export const RECIPIENT_INVALID = "Enter the number to text, such as (415) 555-0142.";

// A text to a number, from one of the user's lines; it opens (or continues) that conversation.
export function NewMessage({ initialTo }: { initialTo: string }) {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const { senders, settings, defaultSender } = useMessaging();
  const [senderId, setSenderId] = useState<string>("");
  const [to, setTo] = useState(() => {
    const given = parsePhoneInput(initialTo);
    return given ? formatNumberForDisplay(given) : initialTo;
  });
  const [toError, setToError] = useState<string | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const from = senders.find((s) => s.id === senderId) ?? defaultSender;

  const send = async (text: string): Promise<boolean> => {
    setSendError(null);
    const number = parsePhoneInput(to);
    setToError(number ? null : RECIPIENT_INVALID);
    if (!number || !from) return false;
    setBusy(true);
    try {
      const reply = await messagesApi.send(http, { senderId: from.id, to: number, body: outgoingBody(text, settings.signature) }, crypto.randomUUID());
      void queryClient.invalidateQueries({ queryKey: messageKeys.conversations(workspaceId) });
      void navigate(`/messages/${encodeURIComponent(reply.conversationId)}`);
      return true;
    } catch (error) {
      setSendError(errorText(error, "The message could not be sent. Please try again."));
      return false;
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="thread" aria-labelledby="new-message-title">
      <header className="thread__header">
        <h2 id="new-message-title" className="thread__title">
          New message
        </h2>
      </header>
      <form className="new-message__fields" onSubmit={(event: FormEvent) => event.preventDefault()}>
        <SelectField id="new-message-from" label="From" value={from?.id ?? ""} onChange={(e) => setSenderId(e.target.value)}>
          {senders.map((s) => (
            <option key={s.id} value={s.id}>
              {s.label} · {formatNumberForDisplay(s.e164)}
            </option>
          ))}
        </SelectField>
        <TextField label="To" type="tel" value={to} placeholder="(415) 555-0142" autoComplete="off" error={toError} onChange={(e) => setTo(e.target.value)} />
      </form>
      <div className="thread__spacer" />
      {senders.length === 0 ? <Notice>You have no line to text from yet. Ask an admin to give you a number.</Notice> : null}
      {sendError ? <Notice tone="error">{sendError}</Notice> : null}
      <Composer label="Message" draftKey="new" enterToSend={settings.enterToSend} disabled={senders.length === 0} busy={busy} onSend={send} />
    </section>
  );
}
