import { useMutation, useQueryClient } from "@tanstack/react-query";
import { type FormEvent, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import type { Organization } from "@/contracts/api/contacts.schemas";
import { useIdentity } from "@/shared/session/use-identity";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { contactKeys } from "@/shared/contacts/contact-keys";
import { organizationsApi } from "../api/contacts-api";
import { NAME_REQUIRED } from "../model/contact-form";

const DOMAIN = /^[a-z0-9-]+(\.[a-z0-9-]+)+$/i;
export const DOMAIN_INVALID = "Enter a web domain such as example.com, or leave it empty.";

// Creates an organisation, or changes the name and domain of one.
export function OrganizationFormDialog({ open, organization, onClose, onSaved }: { open: boolean; organization?: Organization; onClose: () => void; onSaved: (org: Organization) => void }) {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const queryClient = useQueryClient();
  const [name, setName] = useState(organization?.name ?? "");
  const [domain, setDomain] = useState(organization?.domain ?? "");
  const [errors, setErrors] = useState<{ name?: string; domain?: string }>({});
  const save = useMutation({
    mutationFn: (body: { name: string; domain: string | null }) =>
      organization ? organizationsApi.update(http, organization.id, body) : organizationsApi.create(http, body),
    onSuccess: (saved) => {
      void queryClient.invalidateQueries({ queryKey: contactKeys.organizations(workspaceId) });
      void queryClient.invalidateQueries({ queryKey: contactKeys.all(workspaceId) });
      onSaved(saved);
    },
  });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const d = domain.trim().replace(/^https?:\/\//i, "").replace(/\/.*$/, "");
    const next = { name: name.trim() === "" ? NAME_REQUIRED : undefined, domain: d !== "" && !DOMAIN.test(d) ? DOMAIN_INVALID : undefined };
    setErrors(next);
    if (next.name || next.domain) return;
    save.mutate({ name: name.trim(), domain: d || null });
  };
  const formId = organization ? "edit-organization-form" : "new-organization-form";
  return (
    <Dialog
      open={open}
      title={organization ? `Edit ${isolated(organization.name)}` : "New organization"}
      onClose={onClose}
      actions={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" form={formId} variant="primary" busy={save.isPending}>
            {organization ? "Save" : "Create organization"}
          </Button>
        </>
      }
    >
      <form id={formId} className="contact-form" onSubmit={submit} noValidate>
        {save.isError ? <Notice tone="error">{errorText(save.error, "The organization could not be saved.")}</Notice> : null}
        <TextField label="Organization name" value={name} onChange={(e) => setName(e.target.value)} error={errors.name} autoComplete="off" />
        <TextField label="Web domain" placeholder="example.com" value={domain} onChange={(e) => setDomain(e.target.value)} error={errors.domain} autoComplete="off" />
      </form>
    </Dialog>
  );
}
