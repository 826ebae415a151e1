import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Mail, MessageSquare, Pencil, Phone, Trash2 } from "lucide-react";
import { type FormEvent, useState } from "react";
import { Link, useParams } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { gatePasses } from "@/shared/access/gates";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { useToast } from "@/shared/ui/toast";
import { contactKeys } from "@/shared/contacts/contact-keys";
import { contactDetailQuery, contactsApi } from "../api/contacts-api";
import { PHONE_LABEL_TEXTS, initials } from "../model/contact-form";
import { ActivityList } from "./activity-list";
import { RecordUnavailable } from "./record-unavailable";
import "./contacts.css";
import { failedWithoutData } from "@/shared/api/reachability";

export function ContactDetailScreen() {
  const { contactId = "" } = useParams();
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const toast = useToast();
  // Text only where the workspace texts (the Messages screen's own gate).
  const { plan, permissions } = useAccess();
  const texting = plan.ready && gatePasses("messaging", plan.values, permissions);
  // Once deleted, nothing here asks for it again while the screen goes away.
  const [deleted, setDeleted] = useState(false);
  const query = useQuery({ ...contactDetailQuery(http, workspaceId, contactId), enabled: !deleted });
  const [confirming, setConfirming] = useState(false);
  const [note, setNote] = useState("");

  const remove = useMutation({
    mutationFn: () => contactsApi.remove(http, contactId),
    onSuccess: () => {
      setConfirming(false);
      setDeleted(true);
      toast.show(`${query.data ? isolated(query.data.contact.name) : "The contact"} was deleted.`, "success");
      // Leave before forgetting it, so that nothing on screen asks for it again.
      void Promise.resolve(navigate("/contacts")).then(() => {
        queryClient.removeQueries({ queryKey: contactKeys.detail(workspaceId, contactId) });
        void queryClient.invalidateQueries({ queryKey: contactKeys.lists(workspaceId) });
        void queryClient.invalidateQueries({ queryKey: contactKeys.match(workspaceId) });
        void queryClient.invalidateQueries({ queryKey: contactKeys.organizations(workspaceId) });
      });
    },
  });
  const addNote = useMutation({
    mutationFn: (text: string) => contactsApi.addNote(http, contactId, text),
    onSuccess: () => {
      setNote("");
      void queryClient.invalidateQueries({ queryKey: contactKeys.detail(workspaceId, contactId) });
    },
  });

  if (query.isPending) return <Page title="Contact"><Spinner label="Loading the contact…" /></Page>;
  if (failedWithoutData(query)) {
    return (
      <RecordUnavailable title="Contact" error={query.error} missingTitle="This contact doesn't exist"
        backTo="/contacts" backLabel="Back to Contacts" failureText="The contact could not be loaded." />
    );
  }

  const { contact, activity } = query.data;
  const submitNote = (event: FormEvent) => {
    event.preventDefault();
    if (note.trim() !== "" && !addNote.isPending) addNote.mutate(note.trim());
  };

  return (
    <Page
      title={contact.name}
      description={contact.organizations.map((o) => (o.role ? `${isolated(o.role)}, ${isolated(o.name)}` : isolated(o.name))).join(" · ") || undefined}
      actions={
        <>
          <Link to={`/contacts/${encodeURIComponent(contact.id)}/edit`} className="ui-button ui-button--secondary ui-button--md">
            <span className="ui-button__icon" aria-hidden="true">
              <Pencil />
            </span>
            Edit
          </Link>
          <Button variant="danger" icon={<Trash2 />} onClick={() => setConfirming(true)}>
            Delete
          </Button>
        </>
      }
    >
      <div className="contact-detail">
        <section className="contact-card" aria-labelledby="contact-info-title">
          <div className="contact-card__head">
            <span className="contact-avatar contact-avatar--large" aria-hidden="true">
              {initials(contact.name)}
            </span>
            <h2 id="contact-info-title" className="contact-card__title">
              Contact details
            </h2>
          </div>
          {contact.phoneNumbers.length === 0 ? <p className="contact-muted">No phone numbers.</p> : null}
          <ul className="contact-numbers">
            {contact.phoneNumbers.map((number) => {
              const shown = formatNumberForDisplay(number.e164);
              return (
                <li key={number.id} className="contact-number">
                  <span className="contact-number__label">{PHONE_LABEL_TEXTS[number.label]}</span>
                  <span className="contact-number__value tabular">{shown}</span>
                  <span className="contact-number__actions">
                    <Link className="ui-button ui-button--ghost ui-button--sm" to={`/dial?to=${encodeURIComponent(number.e164)}&id=${encodeURIComponent(contact.id)}`} aria-label={`Call ${shown}`}>
                      <span className="ui-button__icon" aria-hidden="true"><Phone /></span>
                      Call
                    </Link>
                    {texting ? (
                      <Link className="ui-button ui-button--ghost ui-button--sm" to={`/messages?to=${encodeURIComponent(number.e164)}`} aria-label={`Text ${shown}`}>
                        <span className="ui-button__icon" aria-hidden="true"><MessageSquare /></span>
                        Text
                      </Link>
                    ) : null}
                  </span>
                </li>
              );
            })}
          </ul>
          {contact.email ? (
            <p className="contact-email">
              <Mail aria-hidden="true" />
              <a href={`mailto:${contact.email}`}>{contact.email}</a>
            </p>
          ) : null}
          {contact.organizations.length > 0 ? (
            <div>
              <h3 className="contact-subtitle">Organizations</h3>
              <ul className="contact-orgs">
                {contact.organizations.map((link) => (
                  <li key={link.organizationId}>
                    <Link to={`/contacts/organizations/${encodeURIComponent(link.organizationId)}`}>{link.name}</Link>
                    {link.role ? <span className="contact-muted"> · {link.role}</span> : null}
                  </li>
                ))}
              </ul>
            </div>
          ) : null}
          {contact.notes ? (
            <div>
              <h3 className="contact-subtitle">About</h3>
              <p className="contact-notes">{contact.notes}</p>
            </div>
          ) : null}
        </section>

        <section className="contact-card contact-activity" aria-labelledby="contact-activity-title">
          <h2 id="contact-activity-title" className="contact-card__title">
            Activity
          </h2>
          <form className="note-form" onSubmit={submitNote}>
            <label htmlFor="contact-note" className="visually-hidden">
              Note about {contact.name}
            </label>
            <textarea
              id="contact-note"
              className="note-form__input"
              rows={2}
              maxLength={4000}
              placeholder={`Add a note about ${contact.name}`}
              value={note}
              onChange={(event) => setNote(event.target.value)}
            />
            <Button type="submit" size="sm" busy={addNote.isPending} disabled={note.trim() === ""}>
              Add note
            </Button>
          </form>
          {addNote.isError ? <Notice tone="error">{errorText(addNote.error, "The note could not be saved.")}</Notice> : null}
          <ActivityList activity={activity} />
        </section>
      </div>

      <Dialog
        open={confirming}
        title={`Delete ${isolated(contact.name)}?`}
        onClose={() => setConfirming(false)}
        actions={
          <>
            <Button onClick={() => setConfirming(false)}>Cancel</Button>
            <Button variant="danger" icon={<Trash2 />} busy={remove.isPending} onClick={() => remove.mutate()}>
              Delete contact
            </Button>
          </>
        }
      >
        <p>The contact and its notes are removed for everyone in the workspace. Calls and texts stay in their lists.</p>
        {remove.isError ? <Notice tone="error">{errorText(remove.error, "The contact could not be deleted.")}</Notice> : null}
      </Dialog>
    </Page>
  );
}
