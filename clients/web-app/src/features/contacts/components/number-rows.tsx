import { Plus, X } from "lucide-react";
import type { PhoneLabel } from "@/contracts/api/contacts.schemas";
import { Button, IconButton } from "@/shared/ui/button";
import { SelectField } from "@/shared/ui/field";
import { LABEL_OPTIONS, type NumberDraft } from "../model/contact-form";

let nextKey = 1;
export function newNumberDraft(label: PhoneLabel = "mobile"): NumberDraft {
  return { key: `n${nextKey++}`, text: "", label };
}

// Phone number rows of a form that is sent whole: a label, the number, and a remove button.
export function NumberRows({ drafts, errors, onChange }: { drafts: NumberDraft[]; errors: Record<string, string>; onChange: (drafts: NumberDraft[]) => void }) {
  const update = (key: string, patch: Partial<NumberDraft>) => onChange(drafts.map((d) => (d.key === key ? { ...d, ...patch } : d)));
  return (
    <fieldset className="number-rows">
      <legend className="ui-field__label">Phone numbers</legend>
      {drafts.map((draft, index) => {
        const error = errors[draft.key];
        return (
          <div key={draft.key} className="number-row">
            <SelectField
              id={`${draft.key}-label`}
              label={`Label of number ${index + 1}`}
              labelHidden
              className="number-row__label"
              value={draft.label}
              onChange={(e) => update(draft.key, { label: e.target.value as PhoneLabel })}
            >
              {LABEL_OPTIONS.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.text}
                </option>
              ))}
            </SelectField>
            <label className="visually-hidden" htmlFor={`${draft.key}-number`}>
              Phone number {index + 1}
            </label>
            <input
              id={`${draft.key}-number`}
              className="ui-field__input number-row__input tabular"
              type="tel"
              autoComplete="off"
              placeholder="(415) 555-0142"
              value={draft.text}
              aria-invalid={error ? true : undefined}
              aria-describedby={error ? `${draft.key}-error` : undefined}
              onChange={(e) => update(draft.key, { text: e.target.value })}
            />
            <IconButton label={`Remove number ${index + 1}`} icon={<X />} onClick={() => onChange(drafts.filter((d) => d.key !== draft.key))} />
            {error ? (
              <p id={`${draft.key}-error`} className="ui-field__error number-row__error">
                {error}
              </p>
            ) : null}
          </div>
        );
      })}
      <div>
        <Button size="sm" variant="ghost" icon={<Plus />} onClick={() => onChange([...drafts, newNumberDraft(drafts.length === 0 ? "mobile" : "work")])}>
          Add a number
        </Button>
      </div>
    </fieldset>
  );
}
