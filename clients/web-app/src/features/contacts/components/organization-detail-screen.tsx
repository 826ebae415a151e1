import { useInfiniteQuery, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Building2, Globe, Pencil, Phone, Plus, Trash2, X } from "lucide-react";
import { type FormEvent, useState } from "react";
import { Link, useParams } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import type { Organization, PhoneLabel } from "@/contracts/api/contacts.schemas";
import { parsePhoneInput } from "@/shared/contacts/phone-input";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button, IconButton } from "@/shared/ui/button";
import { SelectField } from "@/shared/ui/field";
import { Dialog } from "@/shared/ui/dialog";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { useToast } from "@/shared/ui/toast";
import { contactKeys } from "@/shared/contacts/contact-keys";
import { contactListQuery, organizationQuery, organizationsApi } from "../api/contacts-api";
import { LABEL_OPTIONS, NUMBER_INVALID, PHONE_LABEL_TEXTS, initials } from "../model/contact-form";
import { OrganizationFormDialog } from "./organization-form-dialog";
import { RecordUnavailable } from "./record-unavailable";
import "./contacts.css";
import { failedWithoutData } from "@/shared/api/reachability";

export function OrganizationDetailScreen() {
  const { organizationId = "" } = useParams();
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const toast = useToast();
  // Once deleted, nothing here asks for it again while the screen goes away.
  const [deleted, setDeleted] = useState(false);
  const query = useQuery({ ...organizationQuery(http, workspaceId, organizationId), enabled: !deleted });
  const [editing, setEditing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const remove = useMutation({
    mutationFn: () => organizationsApi.remove(http, organizationId),
    onSuccess: () => {
      setConfirming(false);
      setDeleted(true);
      toast.show(`${query.data ? isolated(query.data.name) : "The organization"} was deleted.`, "success");
      void Promise.resolve(navigate("/contacts/organizations")).then(() => {
        queryClient.removeQueries({ queryKey: contactKeys.organization(workspaceId, organizationId) });
        void queryClient.invalidateQueries({ queryKey: contactKeys.organizations(workspaceId) });
        void queryClient.invalidateQueries({ queryKey: contactKeys.all(workspaceId) });
      });
    },
  });

  if (query.isPending) return <Page title="Organization"><Spinner label="Loading the organization…" /></Page>;
  if (failedWithoutData(query)) {
    return (
      <RecordUnavailable title="Organization" error={query.error} missingTitle="This organization doesn't exist"
        backTo="/contacts/organizations" backLabel="Back to Organizations" failureText="The organization could not be loaded." />
    );
  }
  const org = query.data;
  return (
    <Page
      title={org.name}
      description={`${org.contactCount} ${org.contactCount === 1 ? "contact" : "contacts"}`}
      actions={
        <>
          <Button icon={<Pencil />} onClick={() => setEditing(true)}>
            Edit
          </Button>
          <Button variant="danger" icon={<Trash2 />} onClick={() => setConfirming(true)}>
            Delete
          </Button>
        </>
      }
    >
      <div className="contact-detail">
        <section className="contact-card" aria-labelledby="org-info-title">
          <div className="contact-card__head">
            <span className="contact-avatar contact-avatar--large contact-avatar--org" aria-hidden="true">
              <Building2 />
            </span>
            <h2 id="org-info-title" className="contact-card__title">
              Organization details
            </h2>
          </div>
          {org.domain ? (
            <p className="contact-email">
              <Globe aria-hidden="true" />
              <span>{org.domain}</span>
            </p>
          ) : null}
          <OrganizationNumbers org={org} />
        </section>
        <OrganizationContacts org={org} />
      </div>
      {editing ? <OrganizationFormDialog open organization={org} onClose={() => setEditing(false)} onSaved={() => setEditing(false)} /> : null}
      <Dialog
        open={confirming}
        title={`Delete ${isolated(org.name)}?`}
        onClose={() => setConfirming(false)}
        actions={
          <>
            <Button onClick={() => setConfirming(false)}>Cancel</Button>
            <Button variant="danger" icon={<Trash2 />} busy={remove.isPending} onClick={() => remove.mutate()}>
              Delete organization
            </Button>
          </>
        }
      >
        <p>Its contacts stay; they are no longer linked to it.</p>
        {remove.isError ? <Notice tone="error">{errorText(remove.error, "The organization could not be deleted.")}</Notice> : null}
      </Dialog>
    </Page>
  );
}

function OrganizationNumbers({ org }: { org: Organization }) {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const [text, setText] = useState("");
  const [label, setLabel] = useState<PhoneLabel>("main");
  const [inputError, setInputError] = useState<string | null>(null);
  const refresh = () => queryClient.invalidateQueries({ queryKey: contactKeys.organizations(workspaceId) });
  const add = useMutation({
    mutationFn: (e164: string) => organizationsApi.addNumber(http, org.id, { e164, label }),
    onSuccess: () => {
      setText("");
      void refresh();
    },
  });
  const remove = useMutation({ mutationFn: (numberId: string) => organizationsApi.removeNumber(http, org.id, numberId), onSuccess: () => void refresh() });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const e164 = parsePhoneInput(text);
    setInputError(e164 ? null : NUMBER_INVALID);
    if (e164) add.mutate(e164);
  };
  const addError = inputError ?? (add.isError ? errorText(add.error, "The number could not be added.") : null);
  return (
    <div>
      <h3 className="contact-subtitle">Phone numbers</h3>
      {remove.isError ? <Notice tone="error">{errorText(remove.error, "The number could not be removed.")}</Notice> : null}
      <ul className="contact-numbers">
        {org.phoneNumbers.map((number) => {
          const shown = formatNumberForDisplay(number.e164);
          return (
            <li key={number.id} className="contact-number">
              <span className="contact-number__label">{PHONE_LABEL_TEXTS[number.label]}</span>
              <span className="contact-number__value tabular">{shown}</span>
              <span className="contact-number__actions">
                <Link className="ui-button ui-button--ghost ui-button--sm" to={`/dial?to=${encodeURIComponent(number.e164)}`} aria-label={`Call ${shown}`}>
                  <span className="ui-button__icon" aria-hidden="true"><Phone /></span>
                  Call
                </Link>
                <IconButton label={`Remove ${shown}`} icon={<X />} size="sm" onClick={() => remove.mutate(number.id)} />
              </span>
            </li>
          );
        })}
      </ul>
      <form className="number-row number-row--add number-row--narrow" onSubmit={submit} noValidate>
        <SelectField id="org-number-label" label="Label of the new number" labelHidden className="number-row__label" value={label} onChange={(e) => setLabel(e.target.value as PhoneLabel)}>
          {LABEL_OPTIONS.map((o) => (
            <option key={o.value} value={o.value}>
              {o.text}
            </option>
          ))}
        </SelectField>
        <label className="visually-hidden" htmlFor="org-number-input">
          New phone number
        </label>
        <input
          id="org-number-input"
          className="ui-field__input number-row__input tabular"
          type="tel"
          autoComplete="off"
          placeholder="(415) 555-0100"
          value={text}
          aria-invalid={addError ? true : undefined}
          aria-describedby={addError ? "org-number-error" : undefined}
          onChange={(e) => setText(e.target.value)}
        />
        <Button type="submit" icon={<Plus />} busy={add.isPending} disabled={text.trim() === ""}>
          Add number
        </Button>
        {addError ? (
          <p id="org-number-error" className="ui-field__error number-row__error" role="alert">
            {addError}
          </p>
        ) : null}
      </form>
    </div>
  );
}

function OrganizationContacts({ org }: { org: Organization }) {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const query = useInfiniteQuery(contactListQuery(http, workspaceId, "", org.id));
  const contacts = query.data?.pages.flatMap((p) => p.items) ?? [];
  return (
    <section className="contact-card" aria-labelledby="org-contacts-title">
      <h2 id="org-contacts-title" className="contact-card__title">
        People
      </h2>
      {query.isPending ? <Spinner label="Loading contacts…" /> : null}
      {failedWithoutData(query) ? <Notice tone="error">{errorText(query.error, "The contacts could not be loaded.")}</Notice> : null}
      {query.isSuccess && contacts.length === 0 ? <p className="contact-muted">Nobody is linked to {org.name} yet.</p> : null}
      <ul className="contact-list contact-list--plain">
        {contacts.map((contact) => {
          const role = contact.organizations.find((l) => l.organizationId === org.id)?.role;
          return (
            <li key={contact.id}>
              <Link to={`/contacts/${encodeURIComponent(contact.id)}`} className="contact-row">
                <span className="contact-avatar" aria-hidden="true">
                  {initials(contact.name)}
                </span>
                <span className="contact-row__text">
                  <span className="contact-row__name">{contact.name}</span>
                  <span className="contact-row__detail">{role ?? contact.email ?? ""}</span>
                </span>
              </Link>
            </li>
          );
        })}
      </ul>
      {query.hasNextPage ? (
        <Button size="sm" busy={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>
          Load more people
        </Button>
      ) : null}
    </section>
  );
}
