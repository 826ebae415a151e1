import { useQuery, useQueryClient } from "@tanstack/react-query";
import { type FormEvent, type ReactNode, useCallback, useEffect, useId, useMemo, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionState } from "@/shared/session/session-context";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { SelectField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import {
  type CallHandlingTarget,
  callHandlingQuery,
  clearWorkingHours,
  saveCallHandling,
  saveWorkingHours,
} from "../api/call-handling";
import { type CallHandling, type ForwardingMode, WEEKDAYS } from "@/contracts/api/call-handling.schemas";
import {
  type CallHandlingForm,
  DAY_LABELS,
  RING_SECONDS_CHOICES,
  formErrors,
  formFromSettings,
  formsEqual,
  saveRequests,
} from "../model/call-handling-form";
import { GreetingSection } from "./greeting-section";
import "./call-handling.css";
import { failedWithoutData } from "@/shared/api/reachability";

const TIMEZONES = [
  "America/New_York", "America/Chicago", "America/Denver", "America/Phoenix", "America/Los_Angeles",
  "America/Anchorage", "Pacific/Honolulu", "America/Toronto", "America/Vancouver", "Europe/London",
  "Europe/Berlin", "Europe/Paris", "Asia/Kolkata", "Asia/Singapore", "Asia/Tokyo", "Australia/Sydney", "UTC",
];

const FORWARDING_CHOICES: { mode: ForwardingMode; label: string }[] = [
  { mode: "off", label: "Don't forward calls" },
  { mode: "always", label: "Forward every call" },
  { mode: "unanswered", label: "Forward unanswered calls" },
  { mode: "outside-hours", label: "Forward calls outside working hours" },
];

// Settings › Call handling: the user's own voicemail, greeting, working hours and forwarding.
export function CallHandlingScreen() {
  return <CallHandlingView target={{ kind: "me" }} title={() => "Call handling"} description="What happens to calls you don't take." />;
}

// An administrator's view of a member's call handling.
export function MemberCallHandlingScreen({ userId }: { userId: string }) {
  const target = useMemo<CallHandlingTarget>(() => ({ kind: "member", userId }), [userId]);
  return (
    <CallHandlingView
      key={userId}
      target={target}
      title={(settings) => (settings ? `Call handling for ${isolated(settings.user.name)}` : "Call handling")}
      description="What happens to this member's calls when they don't take them."
    />
  );
}

function CallHandlingView({ target, title, description }: { target: CallHandlingTarget; title: (settings: CallHandling | undefined) => string; description: string }) {
  const http = useHttpClient();
  const queryClient = useQueryClient();
  const { session } = useSessionState();
  const options = callHandlingQuery(http, session?.user.tenantId ?? "", session?.user.id ?? "", target);
  const query = useQuery({ ...options, enabled: session !== null });
  const reloadSettings = useCallback(async () => {
    await queryClient.fetchQuery({ ...options, staleTime: 0 });
  }, [queryClient, options]);
  const settings = query.data;
  return (
    <Page title={title(settings)} description={description}>
      {settings ? (
        <SettingsForm
          target={target}
          settings={settings}
          onSaved={(next) => queryClient.setQueryData(options.queryKey, next)}
          greeting={(dirty) => <GreetingSection http={http} target={target} whose={target.kind === "me" ? "your" : "this member's"} greeting={settings.greeting} disabled={dirty} reloadSettings={reloadSettings} />}
        />
      ) : failedWithoutData(query) ? (
        <Notice tone="error">
          {query.error instanceof Error ? query.error.message : "Call handling could not be loaded."}{" "}
          <Button size="sm" onClick={() => void query.refetch()}>
            Try again
          </Button>
        </Notice>
      ) : (
        <Spinner label="Loading call handling…" />
      )}
    </Page>
  );
}

function SettingsForm({
  target,
  settings,
  onSaved,
  greeting,
}: {
  target: CallHandlingTarget;
  settings: CallHandling;
  onSaved: (settings: CallHandling) => void;
  greeting: (dirty: boolean) => ReactNode;
}) {
  const http = useHttpClient();
  // A reload that only changed the greeting leaves the form alone.
  const savedText = JSON.stringify(formFromSettings(settings));
  const saved = useMemo(() => JSON.parse(savedText) as CallHandlingForm, [savedText]);
  const [form, setForm] = useState<CallHandlingForm>(saved);
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [showErrors, setShowErrors] = useState(false);
  useEffect(() => {
    setForm(saved);
    setSaving(false);
    setShowErrors(false);
  }, [saved]);
  const dirty = !formsEqual(form, saved);
  const errors = formErrors(form);
  const shown = showErrors ? errors : {};
  const ids = { ring: useId(), number: useId(), numberError: useId(), zone: useId(), hoursError: useId(), modeError: useId() };

  useEffect(() => setProblem(null), [form]);

  function change(patch: Partial<CallHandlingForm>) {
    setForm((now) => ({ ...now, ...patch }));
  }

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!dirty || saving) return;
    if (Object.keys(errors).length > 0) {
      setShowErrors(true);
      return;
    }
    const requests = saveRequests(form, saved);
    setSaving(true);
    try {
      let next: CallHandling | null = null;
      if (requests.hours !== undefined) {
        next = requests.hours ? await saveWorkingHours(http, target, requests.hours) : await clearWorkingHours(http, target);
      }
      next = await saveCallHandling(http, target, requests.update);
      onSaved(next);
    } catch (error) {
      setProblem(error instanceof Error ? error.message : "Call handling could not be saved. Try again.");
      setSaving(false);
    }
  }

  return (
    <div className="call-handling">
      <form className="call-handling__form" onSubmit={(event) => void submit(event)} noValidate>
        <section className="call-handling__section" aria-labelledby="voicemail-title">
          <h2 id="voicemail-title" className="call-handling__heading">
            Voicemail
          </h2>
          <label className="call-handling__check">
            <input type="checkbox" checked={form.voicemailEnabled} onChange={(e) => change({ voicemailEnabled: e.target.checked })} />
            Send unanswered calls to voicemail
          </label>
          <SelectField id={ids.ring} label="Ring for" className="call-handling__field" value={form.ringSeconds} onChange={(e) => change({ ringSeconds: Number(e.target.value) })}>
            {[...new Set([...RING_SECONDS_CHOICES, form.ringSeconds])].sort((a, b) => a - b).map((s) => (
              <option key={s} value={s}>
                {s} seconds
              </option>
            ))}
          </SelectField>
        </section>

        {greeting(dirty)}

        <section className="call-handling__section" aria-labelledby="hours-title">
          <h2 id="hours-title" className="call-handling__heading">
            Working hours
          </h2>
          <label className="call-handling__check">
            <input type="checkbox" checked={form.hoursEnabled} onChange={(e) => change({ hoursEnabled: e.target.checked })} />
            Set working hours
          </label>
          {form.hoursEnabled ? (
            <fieldset className="call-handling__hours" aria-describedby={shown.hours ? ids.hoursError : undefined}>
              <legend className="visually-hidden">Working days and times</legend>
              <SelectField id={ids.zone} label="Time zone" className="call-handling__field" value={form.timezone} onChange={(e) => change({ timezone: e.target.value })}>
                {[...new Set([form.timezone, ...TIMEZONES])].map((zone) => (
                  <option key={zone} value={zone}>
                    {zone.replace(/_/g, " ")}
                  </option>
                ))}
              </SelectField>
              {WEEKDAYS.map((day) => {
                const hours = form.days[day];
                const setDay = (patch: Partial<typeof hours>) => change({ days: { ...form.days, [day]: { ...hours, ...patch } } });
                return (
                  <div key={day} className="call-handling__day">
                    <label className="call-handling__check call-handling__day-name">
                      <input type="checkbox" checked={hours.on} onChange={(e) => setDay({ on: e.target.checked })} />
                      {DAY_LABELS[day]}
                    </label>
                    <input
                      type="time"
                      className="call-handling__time tabular"
                      aria-label={`${DAY_LABELS[day]} from`}
                      value={hours.start}
                      disabled={!hours.on}
                      onChange={(e) => setDay({ start: e.target.value })}
                    />
                    <span aria-hidden="true">–</span>
                    <input
                      type="time"
                      className="call-handling__time tabular"
                      aria-label={`${DAY_LABELS[day]} until`}
                      value={hours.end}
                      disabled={!hours.on}
                      onChange={(e) => setDay({ end: e.target.value })}
                    />
                  </div>
                );
              })}
              {shown.hours ? (
                <p id={ids.hoursError} className="call-handling__error">
                  {shown.hours}
                </p>
              ) : null}
            </fieldset>
          ) : null}
        </section>

        <section className="call-handling__section" aria-labelledby="forwarding-title">
          <h2 id="forwarding-title" className="call-handling__heading">
            Forwarding
          </h2>
          <div role="radiogroup" aria-labelledby="forwarding-title" aria-describedby={shown.forwardingMode ? ids.modeError : undefined} className="call-handling__choices">
            {FORWARDING_CHOICES.map((choice) => (
              <label key={choice.mode} className="call-handling__check">
                <input type="radio" name="forwarding" checked={form.forwardingMode === choice.mode} onChange={() => change({ forwardingMode: choice.mode })} />
                {choice.label}
              </label>
            ))}
          </div>
          {shown.forwardingMode ? (
            <p id={ids.modeError} className="call-handling__error">
              {shown.forwardingMode}
            </p>
          ) : null}
          {form.forwardingMode !== "off" ? (
            <div className="call-handling__field">
              <label htmlFor={ids.number} className="call-handling__label">
                Forward to
              </label>
              <input
                id={ids.number}
                className="call-handling__input tabular"
                type="tel"
                autoComplete="off"
                placeholder="+1 212 555 0123"
                value={form.forwardingNumber}
                aria-invalid={shown.forwardingNumber ? true : undefined}
                aria-describedby={shown.forwardingNumber ? ids.numberError : undefined}
                onChange={(e) => change({ forwardingNumber: e.target.value })}
              />
              {shown.forwardingNumber ? (
                <p id={ids.numberError} className="call-handling__error">
                  {shown.forwardingNumber}
                </p>
              ) : null}
            </div>
          ) : null}
        </section>

        {problem ? <Notice tone="error">{problem}</Notice> : null}
        <div className="call-handling__row call-handling__actions">
          <Button type="submit" variant="primary" disabled={!dirty} busy={saving}>
            Save changes
          </Button>
          <Button
            disabled={!dirty || saving}
            onClick={() => {
              setForm(saved);
              setShowErrors(false);
            }}
          >
            Discard changes
          </Button>
        </div>
      </form>
    </div>
  );
}
