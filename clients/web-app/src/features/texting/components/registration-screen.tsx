import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { RefreshCw, Send } from "lucide-react";
import { useState } from "react";
import { Link, useParams } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { isApiError } from "@/shared/api/api-error";
import { useHttpClient } from "@/shared/api/http-context";
import type { WorkspaceNumber } from "@/contracts/api/numbers.schemas";
import { workspaceNumbersQuery } from "@/shared/numbers/numbers-query";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { ConfirmDialog } from "@/shared/ui/confirm-dialog";
import { SelectField, TextAreaField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { Section } from "@/shared/ui/section";
import { Tag } from "@/shared/ui/tag";
import { useToast } from "@/shared/ui/toast";
import { assignNumbers, createDraft, refreshRegistration, registrationQuery, saveDraft, submitRegistration, textingKeys } from "../api/texting-api";
import { type Registration, type RegistrationFields, USE_CASES } from "@/contracts/api/texting.schemas";
import {
  FIELD_LABELS,
  STATUS_LABELS,
  STATUS_TEXTS,
  USE_CASE_LABELS,
  isEditable,
  registrationTitle,
  rejectedField,
  sampleMessagesOf,
  sampleSlots,
  statusTone,
} from "../model/registration-texts";
import "./texting.css";
import { failedWithoutData } from "@/shared/api/reachability";

type FieldName = keyof typeof FIELD_LABELS;
type Form = Omit<RegistrationFields, "sampleMessages"> & { sampleMessages: [string, string] };

const EMPTY: Form = { businessName: "", taxId: "", website: "", contactEmail: "", useCase: null, description: "", sampleMessages: ["", ""], optInDescription: "" };

// The numbers that can send texts, the only ones a registration can cover.
const textableNumbers = (reply: { items: WorkspaceNumber[] }) => reply.items.filter((n) => n.capabilities.includes("sms"));

function formOf(r: Registration | null): Form {
  if (!r) return EMPTY;
  const { businessName, taxId, website, contactEmail, useCase, description, sampleMessages, optInDescription } = r;
  return { businessName, taxId, website, contactEmail, useCase, description, sampleMessages: sampleSlots(sampleMessages), optInDescription };
}

function fieldsOf(form: Form): RegistrationFields {
  return { ...form, sampleMessages: sampleMessagesOf(form.sampleMessages) };
}

// /admin/texting/new and /admin/texting/:profileId.
export function RegistrationScreen() {
  const { profileId } = useParams();
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const registration = useQuery({ ...registrationQuery(http, workspaceId, profileId ?? ""), enabled: profileId !== undefined });
  if (profileId === undefined) return <RegistrationEditor registration={null} />;
  if (registration.isPending) return <Spinner label="Loading the registration…" />;
  if (failedWithoutData(registration)) {
    return (
      <Page title="Texting registration">
        <Notice tone="error">{registration.error.message}</Notice>
        <p>
          <Link to="/admin/texting">Back to Texting</Link>
        </p>
      </Page>
    );
  }
  return <RegistrationEditor key={registration.data.id} registration={registration.data} />;
}

function RegistrationEditor({ registration }: { registration: Registration | null }) {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const toast = useToast();
  const [form, setForm] = useState<Form>(() => formOf(registration));
  const [chosen, setChosen] = useState<string[]>(registration?.numberIds ?? []);
  const [fieldError, setFieldError] = useState<{ field: FieldName; message: string } | null>(null);
  const [confirm, setConfirm] = useState<"submit" | "replace" | null>(null);
  const [replacing, setReplacing] = useState<string[]>([]);
  const numbers = useQuery({ ...workspaceNumbersQuery(http, workspaceId), select: textableNumbers });
  const textable = numbers.data ?? [];
  const editable = registration === null || isEditable(registration);
  const refreshAll = () => queryClient.invalidateQueries({ queryKey: textingKeys.all(workspaceId) });
  const save = useMutation({
    mutationFn: async () => {
      const fields = fieldsOf(form);
      const saved = registration ? await saveDraft(http, registration.id, fields) : await createDraft(http, fields);
      const sameNumbers = saved.numberIds.length === chosen.length && chosen.every((id) => saved.numberIds.includes(id));
      return sameNumbers ? saved : assignNumbers(http, saved.id, chosen);
    },
    onSuccess: async (saved) => {
      await refreshAll();
      if (!registration) navigate(`/admin/texting/${encodeURIComponent(saved.id)}`, { replace: true });
    },
  });
  const refresh = useMutation({ mutationFn: () => refreshRegistration(http, registration?.id ?? ""), onSuccess: refreshAll });
  const set = <K extends keyof Form>(key: K, value: Form[K]) => setForm((f) => ({ ...f, [key]: value }));
  const errorOf = (field: FieldName) => (fieldError?.field === field ? fieldError.message : registration?.rejection?.field === field ? registration.rejection.reason : null);

  // Saves, then submits; a refusal of one field marks that field, numbers texting under another
  // registration ask for a second confirmation.
  async function submit(confirmExistingExpiry: boolean) {
    setFieldError(null);
    const saved = await save.mutateAsync();
    try {
      await submitRegistration(http, saved.id, confirmExistingExpiry);
    } catch (error) {
      if (isApiError(error) && error.code === "confirm_existing_expiry_required") {
        const body = error.body as { numbers?: unknown };
        setReplacing(Array.isArray(body.numbers) ? body.numbers.filter((n): n is string => typeof n === "string") : []);
        setConfirm("replace");
        return;
      }
      if (isApiError(error)) {
        const field = rejectedField(error.body);
        const message = typeof (error.body as { message?: unknown }).message === "string" ? ((error.body as { message: string }).message) : error.message;
        if (field) setFieldError({ field, message });
      }
      throw error;
    } finally {
      await refreshAll();
    }
    toast.show("Submitted for review. You'll see its state change here.", "success");
  }

  const title = registration ? registrationTitle(registration) : "New texting registration";
  return (
    <Page title={title} description={<Link to="/admin/texting">Back to Texting</Link>}>
      <div className="registration">
        {registration ? (
          <Section title="State">
            <div className="registration__status" aria-live="polite">
              <Tag tone={statusTone(registration.status)}>{STATUS_LABELS[registration.status]}</Tag>
              <span>{STATUS_TEXTS[registration.status]}</span>
            </div>
            {registration.rejection ? <Notice tone="error" title="Why it was refused">{registration.rejection.reason}</Notice> : null}
            {registration.status === "submitted" || registration.status === "in_review" ? (
              <div>
                <Button icon={<RefreshCw />} busy={refresh.isPending} onClick={() => refresh.mutate()}>
                  Check for updates
                </Button>
              </div>
            ) : null}
            {refresh.isError ? <Notice tone="error">{refresh.error.message}</Notice> : null}
          </Section>
        ) : null}
        <form
          className="ui-form"
          aria-label="Registration details"
          onSubmit={(event) => {
            event.preventDefault();
            setFieldError(null);
            save.mutate(undefined, { onSuccess: () => toast.show("Draft saved.", "success") });
          }}
        >
          <fieldset disabled={!editable} className="ui-form registration__fields">
            <div className="ui-form__row">
              <TextField label={FIELD_LABELS.businessName} value={form.businessName} onChange={(e) => set("businessName", e.target.value)} error={errorOf("businessName")} maxLength={120} />
              <TextField label={FIELD_LABELS.taxId} value={form.taxId} onChange={(e) => set("taxId", e.target.value)} error={errorOf("taxId")} maxLength={20} />
            </div>
            <div className="ui-form__row">
              <TextField label={FIELD_LABELS.website} value={form.website} placeholder="https://" onChange={(e) => set("website", e.target.value)} error={errorOf("website")} maxLength={200} />
              <TextField label={FIELD_LABELS.contactEmail} type="email" value={form.contactEmail} onChange={(e) => set("contactEmail", e.target.value)} error={errorOf("contactEmail")} maxLength={120} />
            </div>
            <SelectField
              label={FIELD_LABELS.useCase}
              value={form.useCase ?? ""}
              onChange={(e) => set("useCase", e.target.value === "" ? null : (e.target.value as Form["useCase"]))}
              error={errorOf("useCase")}
            >
              <option value="">Choose one</option>
              {USE_CASES.map((u) => (
                <option key={u} value={u}>
                  {USE_CASE_LABELS[u]}
                </option>
              ))}
            </SelectField>
            <TextAreaField label={FIELD_LABELS.description} value={form.description} onChange={(e) => set("description", e.target.value)} error={errorOf("description")} maxLength={500} />
            <TextAreaField
              label="Sample message 1"
              value={form.sampleMessages[0]}
              onChange={(e) => set("sampleMessages", [e.target.value, form.sampleMessages[1]])}
              error={errorOf("sampleMessages")}
              maxLength={320}
            />
            <TextAreaField
              label="Sample message 2"
              hint="One sample must say how to stop the texts, e.g. “Reply STOP to opt out.”"
              value={form.sampleMessages[1]}
              onChange={(e) => set("sampleMessages", [form.sampleMessages[0], e.target.value])}
              maxLength={320}
            />
            <TextAreaField label={FIELD_LABELS.optInDescription} value={form.optInDescription} onChange={(e) => set("optInDescription", e.target.value)} error={errorOf("optInDescription")} maxLength={500} />
            <fieldset className="registration__numbers">
              <legend>Numbers that text under this registration</legend>
              {textable.map((n) => (
                <label key={n.id}>
                  <input
                    type="checkbox"
                    checked={chosen.includes(n.id)}
                    onChange={() => setChosen((all) => (all.includes(n.id) ? all.filter((x) => x !== n.id) : [...all, n.id]))}
                  />
                  {formatNumberForDisplay(n.e164)}
                </label>
              ))}
              {errorOf("numberIds") ? <p className="ui-field__error">{errorOf("numberIds")}</p> : null}
            </fieldset>
          </fieldset>
          {save.isError ? <Notice tone="error">{save.error.message}</Notice> : null}
          {editable ? (
            <div className="ui-form__actions">
              <Button type="submit" busy={save.isPending && confirm === null}>
                Save draft
              </Button>
              <Button variant="primary" icon={<Send />} onClick={() => setConfirm("submit")}>
                Submit for review
              </Button>
            </div>
          ) : null}
        </form>
      </div>
      <ConfirmDialog
        open={confirm === "submit"}
        title="Submit for review?"
        confirmLabel="Submit"
        tone="primary"
        onClose={() => setConfirm((c) => (c === "submit" ? null : c))}
        onConfirm={() => submit(false)}
      >
        <p>The carriers review the details and charge a one-time registration fee to the workspace's account. While it's under review, the registration can't be changed.</p>
      </ConfirmDialog>
      <ConfirmDialog
        open={confirm === "replace"}
        title="Move numbers from their current registration?"
        confirmLabel="Submit and move them"
        onClose={() => setConfirm(null)}
        onConfirm={() => submit(true)}
      >
        <p>
          {replacing.length > 0 ? replacing.map(formatNumberForDisplay).join(", ") : "Some of these numbers"} already text under another registration. Once this one is approved,
          that registration ends for them.
        </p>
      </ConfirmDialog>
    </Page>
  );
}
