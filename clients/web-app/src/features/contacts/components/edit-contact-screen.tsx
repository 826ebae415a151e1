import { useInfiniteQuery, useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Link2, Plus, X } from "lucide-react";
import { type FormEvent, useEffect, useState } from "react";
import { Link, useParams } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import type { Contact, ContactDetail, PhoneLabel } from "@/contracts/api/contacts.schemas";
import { parsePhoneInput } from "@/shared/contacts/phone-input";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { useIdentity } from "@/shared/session/use-identity";
import { isolated } from "@/shared/text/outside-text";
import { Button, IconButton } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { useToast } from "@/shared/ui/toast";
import { contactKeys } from "@/shared/contacts/contact-keys";
import { contactDetailQuery, contactsApi, organizationListQuery } from "../api/contacts-api";
import { LABEL_OPTIONS, NUMBER_INVALID, PHONE_LABEL_TEXTS, checkEmail, checkName } from "../model/contact-form";
import "./contacts.css";
import { failedWithoutData } from "@/shared/api/reachability";

// Editing a contact: the details are saved together; numbers and organisation links change one
// at a time, as their paths do.
export function EditContactScreen() {
  const { contactId = "" } = useParams();
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const query = useQuery(contactDetailQuery(http, workspaceId, contactId));
  if (query.isPending) return <Page title="Edit contact"><Spinner label="Loading the contact…" /></Page>;
  if (failedWithoutData(query)) return <Page title="Edit contact"><Notice tone="error">{errorText(query.error, "The contact could not be loaded.")}</Notice></Page>;
  const { contact } = query.data;
  return (
    <Page
      title={`Edit ${isolated(contact.name)}`}
      actions={
        <Link to={`/contacts/${encodeURIComponent(contact.id)}`} className="ui-button ui-button--primary ui-button--md">
          Done
        </Link>
      }
    >
      <div className="contact-edit">
        <DetailsForm contact={contact} />
        <NumbersEditor contact={contact} />
        <OrganizationsEditor contact={contact} />
      </div>
    </Page>
  );
}

function useContactCache(contactId: string) {
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const key = contactKeys.detail(workspaceId, contactId);
  return {
    key,
    get: () => queryClient.getQueryData<ContactDetail>(key),
    set: (update: (contact: Contact) => Contact) =>
      queryClient.setQueryData<ContactDetail>(key, (old) => (old ? { ...old, contact: update(old.contact) } : old)),
    // The detail and every list that shows the contact read again.
    refresh: () => queryClient.invalidateQueries({ queryKey: contactKeys.all(workspaceId) }),
  };
}

function DetailsForm({ contact }: { contact: Contact }) {
  const http = useHttpClient();
  const cache = useContactCache(contact.id);
  const toast = useToast();
  const [name, setName] = useState(contact.name);
  const [email, setEmail] = useState(contact.email ?? "");
  const [notes, setNotes] = useState(contact.notes ?? "");
  const [errors, setErrors] = useState<{ name?: string; email?: string }>({});
  const save = useMutation({
    mutationFn: (body: { name: string; email: string | null; notes: string | null }) => contactsApi.update(http, contact.id, body),
    onSuccess: (saved) => {
      cache.set(() => saved);
      void cache.refresh();
      toast.show("Contact details saved.", "success");
    },
  });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const nameError = checkName(name) ?? undefined;
    const emailCheck = checkEmail(email);
    const emailError = "error" in emailCheck ? emailCheck.error : undefined;
    setErrors({ name: nameError, email: emailError });
    if (nameError || "error" in emailCheck) return;
    save.mutate({ name: name.trim(), email: emailCheck.email, notes: notes.trim() || null });
  };
  return (
    <form className="contact-card contact-form" onSubmit={submit} noValidate aria-labelledby="edit-details-title">
      <h2 id="edit-details-title" className="contact-card__title">
        Details
      </h2>
      {save.isError ? <Notice tone="error">{errorText(save.error, "The details could not be saved.")}</Notice> : null}
      <TextField label="Name" value={name} onChange={(e) => setName(e.target.value)} error={errors.name} autoComplete="off" />
      <TextField label="Email" type="email" value={email} onChange={(e) => setEmail(e.target.value)} error={errors.email} autoComplete="off" />
      <div className="ui-field">
        <label className="ui-field__label" htmlFor="edit-contact-notes">
          About
        </label>
        <textarea id="edit-contact-notes" className="ui-field__input contact-form__notes" rows={3} maxLength={4000} value={notes} onChange={(e) => setNotes(e.target.value)} />
      </div>
      <div className="contact-form__actions">
        <Button type="submit" variant="primary" busy={save.isPending}>
          Save details
        </Button>
      </div>
    </form>
  );
}

function NumbersEditor({ contact }: { contact: Contact }) {
  const http = useHttpClient();
  const cache = useContactCache(contact.id);
  const [text, setText] = useState("");
  const [label, setLabel] = useState<PhoneLabel>("mobile");
  const [inputError, setInputError] = useState<string | null>(null);

  const add = useMutation({
    mutationFn: (e164: string) => contactsApi.addNumber(http, contact.id, { e164, label }),
    onSuccess: (number) => {
      cache.set((c) => ({ ...c, phoneNumbers: c.phoneNumbers.some((n) => n.id === number.id) ? c.phoneNumbers : [...c.phoneNumbers, number] }));
      setText("");
      void cache.refresh();
    },
  });
  // Removing shows at once; a failure puts the number back and says why.
  const remove = useMutation({
    mutationFn: (numberId: string) => contactsApi.removeNumber(http, contact.id, numberId),
    onMutate: (numberId) => {
      const before = cache.get()?.contact.phoneNumbers;
      cache.set((c) => ({ ...c, phoneNumbers: c.phoneNumbers.filter((n) => n.id !== numberId) }));
      return { before };
    },
    onError: (_error, _numberId, context) => {
      if (context?.before) {
        const before = context.before;
        cache.set((c) => ({ ...c, phoneNumbers: before }));
      }
    },
    onSettled: () => void cache.refresh(),
  });

  const submit = (event: FormEvent) => {
    event.preventDefault();
    add.reset();
    const e164 = parsePhoneInput(text);
    setInputError(e164 ? null : NUMBER_INVALID);
    if (e164) add.mutate(e164);
  };
  const addError = inputError ?? (add.isError ? errorText(add.error, "The number could not be added.") : null);

  return (
    <section className="contact-card" aria-labelledby="edit-numbers-title">
      <h2 id="edit-numbers-title" className="contact-card__title">
        Phone numbers
      </h2>
      {remove.isError ? <Notice tone="error">{errorText(remove.error, "The number could not be removed.")}</Notice> : null}
      {contact.phoneNumbers.length === 0 ? <p className="contact-muted">No phone numbers.</p> : null}
      <ul className="contact-numbers">
        {contact.phoneNumbers.map((number) => {
          const shown = formatNumberForDisplay(number.e164);
          return (
            <li key={number.id} className="contact-number">
              <span className="contact-number__label">{PHONE_LABEL_TEXTS[number.label]}</span>
              <span className="contact-number__value tabular">{shown}</span>
              <IconButton label={`Remove ${shown}`} icon={<X />} onClick={() => remove.mutate(number.id)} />
            </li>
          );
        })}
      </ul>
      <form className="number-row number-row--add" onSubmit={submit} noValidate>
        <SelectField id="add-number-label" label="Label of the new number" labelHidden className="number-row__label" value={label} onChange={(e) => setLabel(e.target.value as PhoneLabel)}>
          {LABEL_OPTIONS.map((o) => (
            <option key={o.value} value={o.value}>
              {o.text}
            </option>
          ))}
        </SelectField>
        <label className="visually-hidden" htmlFor="add-number-input">
          New phone number
        </label>
        <input
          id="add-number-input"
          className="ui-field__input number-row__input tabular"
          type="tel"
          autoComplete="off"
          placeholder="(415) 555-0142"
          value={text}
          aria-invalid={addError ? true : undefined}
          aria-describedby={addError ? "add-number-error" : undefined}
          onChange={(e) => setText(e.target.value)}
        />
        <Button type="submit" size="md" icon={<Plus />} busy={add.isPending} disabled={text.trim() === ""}>
          Add number
        </Button>
        {addError ? (
          <p id="add-number-error" className="ui-field__error number-row__error" role="alert">
            {addError}
          </p>
        ) : null}
      </form>
    </section>
  );
}

function OrganizationsEditor({ contact }: { contact: Contact }) {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const cache = useContactCache(contact.id);
  const queryClient = useQueryClient();
  const organizations = useInfiniteQuery(organizationListQuery(http, workspaceId, ""));
  const [organizationId, setOrganizationId] = useState("");
  const [role, setRole] = useState("");
  const options = (organizations.data?.pages.flatMap((p) => p.items) ?? []).filter(
    (org) => !contact.organizations.some((l) => l.organizationId === org.id),
  );
  useEffect(() => {
    if (organizationId && !options.some((o) => o.id === organizationId)) setOrganizationId("");
  }, [options, organizationId]);

  const link = useMutation({
    mutationFn: () => contactsApi.link(http, contact.id, organizationId, role.trim() || null),
    onSuccess: (saved) => {
      cache.set(() => saved);
      setOrganizationId("");
      setRole("");
      void cache.refresh();
      void queryClient.invalidateQueries({ queryKey: contactKeys.organizations(workspaceId) });
    },
  });
  const unlink = useMutation({
    mutationFn: (id: string) => contactsApi.unlink(http, contact.id, id),
    onSuccess: (_reply, id) => {
      cache.set((c) => ({ ...c, organizations: c.organizations.filter((l) => l.organizationId !== id) }));
      void cache.refresh();
      void queryClient.invalidateQueries({ queryKey: contactKeys.organizations(workspaceId) });
    },
  });

  return (
    <section className="contact-card" aria-labelledby="edit-orgs-title">
      <h2 id="edit-orgs-title" className="contact-card__title">
        Organizations
      </h2>
      {unlink.isError ? <Notice tone="error">{errorText(unlink.error, "The link could not be removed.")}</Notice> : null}
      {contact.organizations.length === 0 ? <p className="contact-muted">Not linked to an organization.</p> : null}
      <ul className="contact-numbers">
        {contact.organizations.map((l) => (
          <li key={l.organizationId} className="contact-number">
            <span className="contact-number__value">{l.name}</span>
            <span className="contact-muted">{l.role ?? ""}</span>
            <IconButton label={`Unlink ${l.name}`} icon={<X />} busy={unlink.isPending && unlink.variables === l.organizationId} onClick={() => unlink.mutate(l.organizationId)} />
          </li>
        ))}
      </ul>
      <form
        className="link-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (organizationId) link.mutate();
        }}
      >
        <SelectField id="link-org" label="Link to organization" value={organizationId} onChange={(e) => setOrganizationId(e.target.value)}>
          <option value="">Choose an organization</option>
          {options.map((org) => (
            <option key={org.id} value={org.id}>
              {org.name}
            </option>
          ))}
        </SelectField>
        <TextField label="Role" placeholder="Optional, e.g. Office manager" value={role} onChange={(e) => setRole(e.target.value)} autoComplete="off" />
        <Button type="submit" icon={<Link2 />} busy={link.isPending} disabled={!organizationId}>
          Link
        </Button>
      </form>
      {link.isError ? <Notice tone="error">{errorText(link.error, "The link could not be saved.")}</Notice> : null}
    </section>
  );
}
