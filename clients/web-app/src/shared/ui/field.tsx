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
  hint?: string;
  error?: string | null;
  className?: string;
  ids: ReturnType<typeof useFieldIds>;
  children: ReactNode;
}

// The label above the control, the hint and the error below it.
function FieldFrame({ label, hint, error, className, ids, children }: FieldFrameProps) {
  return (
    <div className={["ui-field", className].filter(Boolean).join(" ")}>
      <label className="ui-field__label" htmlFor={ids.control.id}>
        <Sentence>{label}</Sentence>
      </label>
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
  hint?: string;
  error?: string | null;
  children: ReactNode;
}

// A labelled choice from a list (the platform's <select>, so keyboards and screen readers know it).
export function SelectField({ label, hint, error, id, className, children, ...rest }: SelectFieldProps) {
  const ids = useFieldIds(id, hint, error);
  return (
    <FieldFrame label={label} hint={hint} error={error} className={className} ids={ids}>
      <select {...ids.control} className="ui-field__input ui-field__select" {...rest}>
        {children}
      </select>
    </FieldFrame>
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
