import { useInfiniteQuery, useMutation, useQueryClient } from "@tanstack/react-query";
import { type FormEvent, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import type { CreateContact } from "@/contracts/api/contacts.schemas";
import { parsePhoneInput } from "@/shared/contacts/phone-input";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { useIdentity } from "@/shared/session/use-identity";
import { Button } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page } from "@/shared/ui/page";
import { contactKeys } from "@/shared/contacts/contact-keys";
import { contactsApi, organizationListQuery } from "../api/contacts-api";
import { type NumberDraft, checkEmail, checkName, checkNumbers } from "../model/contact-form";
import { NumberRows, newNumberDraft } from "./number-rows";
import "./contacts.css";

// A new contact: sent whole, so that a number someone else has stops the whole contact.
export function NewContactScreen() {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  // "New contact" from a call or a text brings the number along.
  const given = parsePhoneInput(params.get("number") ?? "");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [notes, setNotes] = useState("");
  const [organizationId, setOrganizationId] = useState("");
  const [drafts, setDrafts] = useState<NumberDraft[]>(() => [{ ...newNumberDraft("mobile"), text: given ? formatNumberForDisplay(given) : "" }]);
  const [errors, setErrors] = useState<{ name?: string; email?: string; numbers: Record<string, string> }>({ numbers: {} });
  const organizations = useInfiniteQuery(organizationListQuery(http, workspaceId, ""));

  const create = useMutation({
    mutationFn: (body: CreateContact) => contactsApi.create(http, body),
    onSuccess: (contact) => {
      void queryClient.invalidateQueries({ queryKey: contactKeys.all(workspaceId) });
      void queryClient.invalidateQueries({ queryKey: contactKeys.organizations(workspaceId) });
      void navigate(`/contacts/${encodeURIComponent(contact.id)}`, { replace: true });
    },
  });

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const nameError = checkName(name) ?? undefined;
    const emailCheck = checkEmail(email);
    const numbers = checkNumbers(drafts);
    const emailError = "error" in emailCheck ? emailCheck.error : undefined;
    setErrors({ name: nameError, email: emailError, numbers: numbers.errors });
    if (nameError || emailError || Object.keys(numbers.errors).length > 0 || "error" in emailCheck) return;
    create.mutate({
      name: name.trim(),
      email: emailCheck.email,
      notes: notes.trim() || null,
      phoneNumbers: numbers.numbers,
      organizationIds: organizationId ? [organizationId] : [],
    });
  };

  const orgOptions = organizations.data?.pages.flatMap((p) => p.items) ?? [];
  return (
    <Page title="New contact">
      <form className="contact-form" onSubmit={submit} noValidate>
        {create.isError ? <Notice tone="error">{errorText(create.error, "The contact could not be saved.")}</Notice> : null}
        <TextField label="Name" value={name} onChange={(e) => setName(e.target.value)} error={errors.name} autoComplete="off" required />
        <NumberRows drafts={drafts} errors={errors.numbers} onChange={setDrafts} />
        <TextField label="Email" type="email" value={email} onChange={(e) => setEmail(e.target.value)} error={errors.email} autoComplete="off" />
        <SelectField id="new-contact-org" label="Organization" value={organizationId} onChange={(e) => setOrganizationId(e.target.value)}>
          <option value="">None</option>
          {orgOptions.map((org) => (
            <option key={org.id} value={org.id}>
              {org.name}
            </option>
          ))}
        </SelectField>
        <div className="ui-field">
          <label className="ui-field__label" htmlFor="new-contact-notes">
            About
          </label>
          <textarea id="new-contact-notes" className="ui-field__input contact-form__notes" rows={3} maxLength={4000} value={notes} onChange={(e) => setNotes(e.target.value)} />
        </div>
        <div className="contact-form__actions">
          <Link to="/contacts" className="ui-button ui-button--ghost ui-button--md">
            Cancel
          </Link>
          <Button type="submit" variant="primary" busy={create.isPending}>
            Save contact
          </Button>
        </div>
      </form>
    </Page>
  );
}
