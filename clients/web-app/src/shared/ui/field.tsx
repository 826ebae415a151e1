import { type InputHTMLAttributes, type ReactNode, type SelectHTMLAttributes, type TextareaHTMLAttributes, useId } from "react";
import { Sentence } from "./sentence";
import "./ui.css";

// The ids that tie a control to its label, hint and error, and the attributes the control carries.
function useFieldIds(id: string | undefined, hint?: string, error?: string | null) {
  const generated = useId();
  const controlId = id ?? generated;
  const hintId = hint ? `${controlId}-hint` : undefined;
  const errorId = error ? `${controlId}-error` : undefined;
  const control = {
    id: controlId,
    "aria-invalid": error ? true : undefined,
    "aria-describedby": [hintId, errorId].filter(Boolean).join(" ") || undefined,
  };
  return { hintId, errorId, control };
}

interface FieldFrameProps {
  label: string;
  labelHidden?: boolean;
  icon?: ReactNode;
  hint?: string;
  error?: string | null;
  className?: string;
  ids: ReturnType<typeof useFieldIds>;
  children: ReactNode;
}

// The label above the control (or only for assistive technology), the hint and the error below it.
function FieldFrame({ label, labelHidden, icon, hint, error, className, ids, children }: FieldFrameProps) {
  return (
    <div className={["ui-field", labelHidden ? "ui-field--label-hidden" : null, className].filter(Boolean).join(" ")}>
      {icon && !labelHidden ? (
        <label className="ui-field__label ui-field__label--icon" htmlFor={ids.control.id}>
          <span aria-hidden="true" className="ui-field__label-icon">
            {icon}
          </span>
          <span>
            <Sentence>{label}</Sentence>
          </span>
        </label>
      ) : (
        <label className={labelHidden ? "visually-hidden" : "ui-field__label"} htmlFor={ids.control.id}>
          <Sentence>{label}</Sentence>
        </label>
      )}
      {children}
      {hint ? (
        <p id={ids.hintId} className="ui-field__hint">
          <Sentence>{hint}</Sentence>
        </p>
      ) : null}
      {error ? (
        <p id={ids.errorId} className="ui-field__error">
          <Sentence>{error}</Sentence>
        </p>
      ) : null}
    </div>
  );
}

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: string;
  hint?: string;
  error?: string | null;
}

// A labelled input; the hint and the error are tied to it for assistive technology.
export function TextField({ label, hint, error, id, className, ...rest }: TextFieldProps) {
  const ids = useFieldIds(id, hint, error);
  return (
    <FieldFrame label={label} hint={hint} error={error} className={className} ids={ids}>
      <input {...ids.control} className="ui-field__input" {...rest} />
    </FieldFrame>
  );
}

export interface SelectFieldProps extends SelectHTMLAttributes<HTMLSelectElement> {
  label: string;
  // The label is read by assistive technology only: for a compact row or a filter whose
  // neighbours already say what the choice is.
  labelHidden?: boolean;
  // A small picture before the label; the label alone names the choice.
  icon?: ReactNode;
  hint?: string;
  error?: string | null;
  children: ReactNode;
}

// A labelled choice from a list (the platform's <select>, so keyboards and screen readers know it).
// The class name goes on the field around the label and the select.
export function SelectField({ label, labelHidden, icon, hint, error, id, className, children, ...rest }: SelectFieldProps) {
  const ids = useFieldIds(id, hint, error);
  return (
    <FieldFrame label={label} labelHidden={labelHidden} icon={icon} hint={hint} error={error} className={className} ids={ids}>
      <select {...ids.control} className="ui-field__input ui-field__select" {...rest}>
        {children}
      </select>
    </FieldFrame>
  );
}

export interface SwitchFieldProps {
  label: string;
  hint?: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}

// A setting that is on or off at once, with no Save: a checkbox that screen readers announce as a switch.
export function SwitchField({ label, hint, checked, onChange }: SwitchFieldProps) {
  const id = useId();
  const hintId = hint ? `${id}-hint` : undefined;
  return (
    <div className="ui-switch">
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="ui-switch__input"
        checked={checked}
        aria-describedby={hintId}
        onChange={(event) => onChange(event.target.checked)}
      />
      <div>
        <label htmlFor={id} className="ui-switch__label">
          <Sentence>{label}</Sentence>
        </label>
        {hint ? (
          <p id={hintId} className="ui-switch__hint">
            <Sentence>{hint}</Sentence>
          </p>
        ) : null}
      </div>
    </div>
  );
}

export interface TextAreaFieldProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  label: string;
  hint?: string;
  error?: string | null;
}

export function TextAreaField({ label, hint, error, id, className, ...rest }: TextAreaFieldProps) {
  const ids = useFieldIds(id, hint, error);
  return (
    <FieldFrame label={label} hint={hint} error={error} className={className} ids={ids}>
      <textarea {...ids.control} className="ui-field__input ui-field__textarea" {...rest} />
    </FieldFrame>
  );
}
