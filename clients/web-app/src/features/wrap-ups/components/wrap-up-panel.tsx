import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ClipboardCheck, X } from "lucide-react";
import { type FormEvent, useMemo, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import type { WrapUp, WrapUpField, WrapUpObligation } from "@/contracts/api/callcenter.schemas";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { useCallState } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { isolated } from "@/shared/text/outside-text";
import { Button, IconButton } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import { setDisposition, submitWrapUp, wrapUpQuery } from "../api/wrap-ups";
import { useWrapUps } from "../hooks/wrap-up-provider";
import { IdempotencyKeys } from "../model/idempotency";
import "./wrap-ups.css";
import { failedWithoutData } from "@/shared/api/reachability";

type Values = Record<string, string | boolean>;

// Between calls: the wrap-up that holds the next call, and the note that a supervisor finished one.
export function WrapUpPanel() {
  const { call } = useCallState();
  const { watcher, state } = useWrapUps();
  if (!watcher || isActiveCall(call)) return null;
  const obligation = state.open[0];
  if (!obligation && !state.notice) return null;
  return (
    <div className="wrap-up-area">
      {state.notice ? (
        <div className="wrap-up-notice">
          <Notice tone="success">{state.notice}</Notice>
          <IconButton label="Dismiss" size="sm" icon={<X />} onClick={() => watcher.dismissNotice()} />
        </div>
      ) : null}
      {obligation ? <WrapUpCard key={obligation.id} obligation={obligation} count={state.open.length} onDone={() => watcher.completed(obligation.id)} /> : null}
    </div>
  );
}

function WrapUpCard({ obligation, count, onDone }: { obligation: WrapUpObligation; count: number; onDone: () => void }) {
  const http = useHttpClient();
  const wrapUp = useQuery(wrapUpQuery(http, obligation.callSessionId));
  const caller = obligation.callerNumber ? formatNumberForDisplay(obligation.callerNumber) : "the caller";
  return (
    <section className="wrap-up" aria-labelledby="wrap-up-title">
      <header className="wrap-up__header">
        <span className="wrap-up__icon" aria-hidden="true">
          <ClipboardCheck />
        </span>
        <div>
          <h2 id="wrap-up-title" className="wrap-up__title">
            Wrap up your call with <bdi>{caller}</bdi>
          </h2>
          <p className="wrap-up__detail">
            {obligation.queueName ? (
              <>
                <bdi>{obligation.queueName}</bdi>
                {" · "}
              </>
            ) : null}
            Your next call waits until this is done.
            {count > 1 ? ` ${count - 1} more after this one.` : ""}
          </p>
        </div>
      </header>
      {wrapUp.isPending ? <Spinner label="Loading the wrap-up…" /> : null}
      {failedWithoutData(wrapUp) ? <Notice tone="error">{wrapUp.error.message}</Notice> : null}
      {wrapUp.data ? <WrapUpForm wrapUp={wrapUp.data.wrapUp} onDone={onDone} /> : null}
    </section>
  );
}

function WrapUpForm({ wrapUp, onDone }: { wrapUp: WrapUp; onDone: () => void }) {
  const http = useHttpClient();
  const queryClient = useQueryClient();
  const keys = useMemo(() => new IdempotencyKeys(), []);
  const [values, setValues] = useState<Values>(() => ({ ...wrapUp.values }));
  const [tagId, setTagId] = useState<string | null>(wrapUp.disposition?.tagId ?? null);
  const [missing, setMissing] = useState<string[]>([]);
  const fields = wrapUp.form?.fields ?? [];

  const disposition = useMutation({ mutationFn: (chosen: string) => setDisposition(http, wrapUp.callSessionId, chosen) });
  const submit = useMutation({
    mutationFn: () => {
      const body = { values, dispositionTagId: tagId };
      return submitWrapUp(http, wrapUp.callSessionId, body, keys.keyFor(body));
    },
    onSuccess: (reply) => {
      queryClient.setQueryData(wrapUpQuery(http, wrapUp.callSessionId).queryKey, reply);
      onDone();
    },
  });

  function send(event: FormEvent) {
    event.preventDefault();
    const empty = fields.filter((field) => field.required && (values[field.id] === undefined || values[field.id] === "" || values[field.id] === false));
    setMissing(empty.map((field) => field.id));
    if (empty.length === 0) submit.mutate();
  }

  return (
    <form className="wrap-up__form" onSubmit={send} noValidate>
      {wrapUp.dispositions.length > 0 ? (
        <fieldset className="wrap-up__dispositions">
          <legend>Disposition</legend>
          <div className="wrap-up__chips" role="radiogroup" aria-label="Disposition">
            {wrapUp.dispositions.map((choice) => (
              <label key={choice.tagId} className={`wrap-up__chip${tagId === choice.tagId ? " wrap-up__chip--on" : ""}`}>
                <input
                  type="radio"
                  name={`disposition-${wrapUp.callSessionId}`}
                  checked={tagId === choice.tagId}
                  onChange={() => {
                    setTagId(choice.tagId);
                    disposition.mutate(choice.tagId);
                  }}
                />
                {choice.label}
              </label>
            ))}
          </div>
          {disposition.isSuccess ? (
            <p className="wrap-up__saved" role="status">
              Disposition saved: <bdi>{disposition.data.disposition.label}</bdi>
            </p>
          ) : null}
          {disposition.isError ? <Notice tone="error">{disposition.error.message}</Notice> : null}
        </fieldset>
      ) : null}
      {fields.map((field) => (
        <FieldInput
          key={field.id}
          field={field}
          value={values[field.id]}
          missing={missing.includes(field.id)}
          onChange={(value) => setValues((current) => ({ ...current, [field.id]: value }))}
        />
      ))}
      {submit.isError ? <Notice tone="error">{submit.error.message}</Notice> : null}
      <div className="wrap-up__actions">
        <Button type="submit" variant="primary" busy={submit.isPending}>
          Finish wrap-up
        </Button>
      </div>
    </form>
  );
}

function FieldInput({ field, value, missing, onChange }: { field: WrapUpField; value: string | boolean | undefined; missing: boolean; onChange: (value: string | boolean) => void }) {
  const label = field.required ? `${isolated(field.label)} (required)` : isolated(field.label);
  const error = missing ? `${isolated(field.label)} is required.` : null;
  const id = `wrap-up-field-${field.id}`;
  switch (field.kind) {
    case "text":
      return <TextField id={id} label={label} value={typeof value === "string" ? value : ""} error={error} onChange={(event) => onChange(event.target.value)} />;
    case "long_text":
      return (
        <div className="ui-field">
          <label className="ui-field__label" htmlFor={id}>
            <Sentence>{label}</Sentence>
          </label>
          <textarea
            id={id}
            className="ui-field__input wrap-up__textarea"
            rows={3}
            value={typeof value === "string" ? value : ""}
            aria-invalid={missing || undefined}
            aria-describedby={error ? `${id}-error` : undefined}
            onChange={(event) => onChange(event.target.value)}
          />
          {error ? (
            <p id={`${id}-error`} className="ui-field__error">
              <Sentence>{error}</Sentence>
            </p>
          ) : null}
        </div>
      );
    case "choice":
      return (
        <SelectField id={id} label={label} value={typeof value === "string" ? value : ""} error={error} onChange={(event) => onChange(event.target.value)}>
          <option value="">Choose…</option>
          {field.options.map((option) => (
            <option key={option} value={option}>
              {option}
            </option>
          ))}
        </SelectField>
      );
    case "checkbox":
      return (
        <label className="wrap-up__check">
          <input type="checkbox" checked={value === true} onChange={(event) => onChange(event.target.checked)} />
          <Sentence>{label}</Sentence>
        </label>
      );
  }
}
