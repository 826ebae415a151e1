import { ClipboardList, Plus, Trash2 } from "lucide-react";
import { WRAP_UP_FIELD_KINDS, type WrapUpField, type WrapUpForm } from "@/contracts/api/callcenter.schemas";
import { isolated } from "@/shared/text/outside-text";
import { Button, IconButton } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { RESOURCES } from "../api/admin-api";
import { AdminList } from "./admin-list";

const KIND_LABELS: Record<WrapUpField["kind"], string> = { text: "Short text", long_text: "Long text", choice: "Choice", checkbox: "Checkbox" };

type FormDraft = Omit<WrapUpForm, "id" | "retired">;

// A field's id: kept once it exists, else made from its label.
function fieldId(label: string, taken: Set<string>): string {
  const base = label.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") || "field";
  let id = base;
  for (let n = 2; taken.has(id); n += 1) id = `${base}-${n}`;
  return id;
}

function FormEditor({ draft, change }: { draft: FormDraft; change: (draft: FormDraft) => void }) {
  const setField = (index: number, field: WrapUpField) => change({ ...draft, fields: draft.fields.map((f, i) => (i === index ? field : f)) });
  return (
    <>
      <TextField label="Name" value={draft.name} onChange={(event) => change({ ...draft, name: event.target.value })} />
      <fieldset className="admin-form__set">
        <legend>Questions</legend>
        {draft.fields.map((field, index) => (
          <div key={index} className="admin-option admin-option--field">
            <TextField label="Question" value={field.label} onChange={(event) => setField(index, { ...field, label: event.target.value })} />
            <SelectField label="Answer" value={field.kind} onChange={(event) => setField(index, { ...field, kind: event.target.value as WrapUpField["kind"] })}>
              {WRAP_UP_FIELD_KINDS.map((kind) => (
                <option key={kind} value={kind}>
                  {KIND_LABELS[kind]}
                </option>
              ))}
            </SelectField>
            {field.kind === "choice" ? (
              <TextField
                label="Choices, comma-separated"
                value={field.options.join(", ")}
                onChange={(event) => setField(index, { ...field, options: event.target.value.split(",").map((o) => o.trim()).filter(Boolean) })}
              />
            ) : null}
            <label className="admin-check admin-option__required">
              <input type="checkbox" checked={field.required} onChange={(event) => setField(index, { ...field, required: event.target.checked })} />
              Required
            </label>
            <IconButton label={`Remove ${field.label || "question"}`} icon={<Trash2 />} onClick={() => change({ ...draft, fields: draft.fields.filter((_, i) => i !== index) })} />
          </div>
        ))}
        <div>
          <Button size="sm" icon={<Plus />} onClick={() => change({ ...draft, fields: [...draft.fields, { id: "", label: "", kind: "text", required: false, options: [] }] })}>
            Add a question
          </Button>
        </div>
      </fieldset>
    </>
  );
}

export function WrapUpFormsScreen() {
  return (
    <AdminList<WrapUpForm, FormDraft>
      title="Wrap-up forms"
      description="What agents answer after a queue call."
      noun="wrap-up form"
      resource={RESOURCES.wrapUpForms}
      icon={<ClipboardList />}
      nameOf={(form) => form.name}
      detailOf={(form) => (form.fields.length ? form.fields.map((f) => `${isolated(f.label)}${f.required ? " (required)" : ""}`).join(" · ") : "No questions")}
      blank={() => ({ name: "", fields: [] })}
      draftOf={({ id: _id, retired: _retired, ...draft }) => draft}
      Editor={FormEditor}
      bodyOf={(draft) => {
        const taken = new Set(draft.fields.map((f) => f.id).filter(Boolean));
        const fields = draft.fields.map((field) => {
          if (field.id) return { ...field, label: field.label.trim() };
          const id = fieldId(field.label, taken);
          taken.add(id);
          return { ...field, id, label: field.label.trim(), options: field.kind === "choice" ? field.options : [] };
        });
        return { name: draft.name.trim(), fields };
      }}
      problemOf={(draft) => {
        if (!draft.name.trim()) return "A wrap-up form needs a name.";
        if (draft.fields.some((f) => !f.label.trim())) return "Every question needs its text.";
        if (draft.fields.some((f) => f.kind === "choice" && f.options.length < 2)) return "A choice needs at least two answers.";
        return null;
      }}
    />
  );
}
