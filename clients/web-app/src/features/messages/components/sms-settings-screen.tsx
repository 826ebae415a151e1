import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { type FormEvent, useEffect, useState } from "react";
import { errorText } from "@/shared/api/error-text";
import { useHttpClient } from "@/shared/api/http-context";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { useToast } from "@/shared/ui/toast";
import { messageKeys, messagesApi, messagingSettingsQuery, sendersQuery } from "../api/messages-api";
import type { MessagingSettings } from "@/contracts/api/messages.schemas";
import { signaturePlaceholder } from "../model/compose";
import "./messages.css";
import { failedWithoutData } from "@/shared/api/reachability";

const SIGNATURE_MAX = 120;

function SettingsForm({ initial }: { initial: MessagingSettings }) {
  const http = useHttpClient();
  const { workspaceId, userName } = useIdentity();
  const queryClient = useQueryClient();
  const toast = useToast();
  const senders = useQuery(sendersQuery(http, workspaceId));
  const [defaultSenderId, setDefaultSenderId] = useState(initial.defaultSenderId ?? "");
  const [signature, setSignature] = useState(initial.signature ?? "");
  const [enterToSend, setEnterToSend] = useState(initial.enterToSend);
  useEffect(() => {
    setDefaultSenderId(initial.defaultSenderId ?? "");
    setSignature(initial.signature ?? "");
    setEnterToSend(initial.enterToSend);
  }, [initial]);
  const save = useMutation({
    mutationFn: () => messagesApi.saveSettings(http, { defaultSenderId: defaultSenderId || null, signature: signature.trim() || null, enterToSend }),
    onSuccess: (saved) => {
      queryClient.setQueryData(messageKeys.settings(workspaceId), saved);
      toast.show("SMS settings saved.", "success");
    },
  });
  return (
    <form
      className="sms-settings"
      noValidate
      onSubmit={(event: FormEvent) => {
        event.preventDefault();
        save.mutate();
      }}
    >
      {save.isError ? <Notice tone="error">{errorText(save.error, "Your SMS settings could not be saved.")}</Notice> : null}
      <SelectField id="sms-default-line" label="Send new messages from" value={defaultSenderId} onChange={(e) => setDefaultSenderId(e.target.value)}>
        <option value="">My first line</option>
        {(senders.data?.senders ?? []).map((s) => (
          <option key={s.id} value={s.id}>
            {s.label} · {formatNumberForDisplay(s.e164)}
          </option>
        ))}
      </SelectField>
      <TextField
        label="Signature"
        hint={`Added under every text you send. Up to ${SIGNATURE_MAX} characters.`}
        maxLength={SIGNATURE_MAX}
        value={signature}
        placeholder={signaturePlaceholder(userName)}
        onChange={(e) => setSignature(e.target.value)}
        autoComplete="off"
      />
      <label className="sms-settings__check">
        <input type="checkbox" checked={enterToSend} onChange={(e) => setEnterToSend(e.target.checked)} />
        <span>Enter sends a message (Shift+Enter starts a new line)</span>
      </label>
      <div className="sms-settings__actions">
        <Button type="submit" variant="primary" busy={save.isPending}>
          Save
        </Button>
      </div>
    </form>
  );
}

// Settings › SMS: the user's own texting settings.
export function SmsSettingsScreen() {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const query = useQuery(messagingSettingsQuery(http, workspaceId));
  return (
    <Page title="SMS">
      {query.isPending ? (
        <Spinner label="Loading your SMS settings…" />
      ) : failedWithoutData(query) ? (
        <Notice tone="error">{errorText(query.error, "Your SMS settings could not be loaded.")}</Notice>
      ) : (
        <SettingsForm initial={query.data} />
      )}
    </Page>
  );
}
