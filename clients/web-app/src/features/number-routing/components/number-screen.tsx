import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { Link, useParams } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { membersQuery } from "@/shared/members/members-query";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { NUMBER_RULES_UNAVAILABLE_TEXT, formatNumberForDisplay, normaliseDialNumber } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { Section } from "@/shared/ui/section";
import { useToast } from "@/shared/ui/toast";
import { numberCallHandlingQuery, numberRoutingKeys, saveBusinessHours, saveRingTargets, saveUnanswered } from "../api/number-routing-api";
import type { BusinessHours, NumberCallHandling, Unanswered } from "@/contracts/api/number-call-handling.schemas";
import { DAY_LABELS, defaultHours, hoursProblem, hoursText, ringText, unansweredText } from "../model/call-handling-texts";
import "./number-routing.css";
import { failedWithoutData } from "@/shared/api/reachability";

// /admin/numbers/:numberId
export function NumberScreen() {
  const { numberId = "" } = useParams();
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const handling = useQuery(numberCallHandlingQuery(http, workspaceId, numberId));
  if (handling.isPending) return <Spinner label="Loading the number…" />;
  if (failedWithoutData(handling)) {
    return (
      <Page title="Number">
        <Notice tone="error">{handling.error.message}</Notice>
        <p>
          <Link to="/admin/numbers">Back to Numbers</Link>
        </p>
      </Page>
    );
  }
  return <NumberEditor key={handling.data.numberId} handling={handling.data} />;
}

function useSave<A>(_numberId: string, run: (args: A) => Promise<unknown>) {
  const queryClient = useQueryClient();
  const { workspaceId } = useWorkspaceIds();
  return useMutation({
    mutationFn: run,
    onSuccess: () => queryClient.invalidateQueries({ queryKey: numberRoutingKeys.all(workspaceId) }),
  });
}

function NumberEditor({ handling }: { handling: NumberCallHandling }) {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const toast = useToast();
  const members = useQuery(membersQuery(http, workspaceId));
  const people = members.data?.items.filter((m) => m.status === "active") ?? [];
  const nameOf = (userId: string) => members.data?.items.find((m) => m.userId === userId)?.name;
  const display = formatNumberForDisplay(handling.e164);

  const [strategy, setStrategy] = useState(handling.strategy);
  const [targets, setTargets] = useState(handling.ringTargets.map((t) => t.userId));
  const [ringSeconds, setRingSeconds] = useState(handling.ringSeconds);
  const ring = useSave(handling.numberId, () => saveRingTargets(http, handling.numberId, { strategy, userIds: targets, ringSeconds }));

  const browserZone = Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  const [alwaysOpen, setAlwaysOpen] = useState(handling.businessHours === null);
  const [hours, setHours] = useState<BusinessHours>(handling.businessHours ?? defaultHours(browserZone));
  const [hoursError, setHoursError] = useState<string | null>(null);
  const saveHours = useSave(handling.numberId, (h: BusinessHours | null) => saveBusinessHours(http, handling.numberId, h));

  const [unanswered, setUnanswered] = useState<Unanswered>(handling.unanswered);
  const [forwardText, setForwardText] = useState(handling.unanswered.forwardTo ?? "");
  const [forwardError, setForwardError] = useState<string | null>(null);
  const missed = useSave(handling.numberId, (u: Unanswered) => saveUnanswered(http, handling.numberId, u));

  return (
    <Page title={display} description={<Link to="/admin/numbers">Back to Numbers</Link>}>
      <div className="number-routing">
        <Section title="Who it rings" description={ringText(handling)}>
          <form
            className="ui-form"
            onSubmit={(event) => {
              event.preventDefault();
              ring.mutate(undefined, { onSuccess: () => toast.show(`Saved whom ${display} rings.`, "success") });
            }}
          >
            <fieldset className="number-routing__people">
              <legend>People to ring</legend>
              {people.map((m) => (
                <label key={m.userId}>
                  <input
                    type="checkbox"
                    checked={targets.includes(m.userId)}
                    onChange={() => setTargets((all) => (all.includes(m.userId) ? all.filter((x) => x !== m.userId) : [...all, m.userId]))}
                  />
                  {m.name}
                </label>
              ))}
            </fieldset>
            <div className="ui-form__row">
              <SelectField label="How" value={strategy} onChange={(e) => setStrategy(e.target.value as typeof strategy)}>
                <option value="simultaneous">Everyone at once</option>
                <option value="in_order">One after another, in this order</option>
              </SelectField>
              <TextField
                label="Ring for (seconds)"
                type="number"
                min={10}
                max={120}
                value={ringSeconds}
                onChange={(e) => setRingSeconds(Math.max(10, Math.min(120, Number(e.target.value) || 10)))}
              />
            </div>
            {ring.isError ? <Notice tone="error">{ring.error.message}</Notice> : null}
            <div className="ui-form__actions">
              <Button type="submit" variant="primary" busy={ring.isPending}>
                Save ring targets
              </Button>
            </div>
          </form>
        </Section>

        <Section title="Business hours" description={hoursText(handling.businessHours)}>
          <form
            className="ui-form"
            onSubmit={(event) => {
              event.preventDefault();
              const problem = alwaysOpen ? null : hoursProblem(hours);
              setHoursError(problem);
              if (problem) return;
              saveHours.mutate(alwaysOpen ? null : hours, { onSuccess: () => toast.show(`Saved the hours of ${display}.`, "success") });
            }}
          >
            <label className="number-routing__check">
              <input type="checkbox" checked={alwaysOpen} onChange={(e) => setAlwaysOpen(e.target.checked)} />
              Open around the clock
            </label>
            {!alwaysOpen ? (
              <>
                <TextField label="Time zone" value={hours.timezone} onChange={(e) => setHours({ ...hours, timezone: e.target.value })} maxLength={64} />
                <table className="number-routing__hours">
                  <caption className="number-routing__caption">Opening hours by day</caption>
                  <thead>
                    <tr>
                      <th scope="col">Day</th>
                      <th scope="col">Open</th>
                      <th scope="col">From</th>
                      <th scope="col">Until</th>
                    </tr>
                  </thead>
                  <tbody>
                    {hours.days.map((d, index) => {
                      const change = (patch: Partial<typeof d>) => setHours({ ...hours, days: hours.days.map((x, i) => (i === index ? { ...x, ...patch } : x)) });
                      return (
                        <tr key={d.day}>
                          <th scope="row">{DAY_LABELS[d.day]}</th>
                          <td>
                            <input type="checkbox" aria-label={`Open on ${DAY_LABELS[d.day]}`} checked={d.open} onChange={(e) => change({ open: e.target.checked })} />
                          </td>
                          <td>
                            <input className="ui-field__input" type="time" aria-label={`${DAY_LABELS[d.day]} opens`} value={d.start} disabled={!d.open} onChange={(e) => change({ start: e.target.value })} />
                          </td>
                          <td>
                            <input className="ui-field__input" type="time" aria-label={`${DAY_LABELS[d.day]} closes`} value={d.end} disabled={!d.open} onChange={(e) => change({ end: e.target.value })} />
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </>
            ) : null}
            {hoursError ? <Notice tone="error">{hoursError}</Notice> : null}
            {saveHours.isError ? <Notice tone="error">{saveHours.error.message}</Notice> : null}
            <div className="ui-form__actions">
              <Button type="submit" variant="primary" busy={saveHours.isPending}>
                Save hours
              </Button>
            </div>
          </form>
        </Section>

        <Section title="Unanswered calls" description={unansweredText(handling, nameOf)}>
          <form
            className="ui-form"
            onSubmit={async (event) => {
              event.preventDefault();
              let next = unanswered;
              if (unanswered.action === "forward") {
                const dial = await normaliseDialNumber(forwardText).catch(() => ({ ok: false as const, text: NUMBER_RULES_UNAVAILABLE_TEXT }));
                if (!dial.ok) {
                  setForwardError(dial.text);
                  return;
                }
                next = { ...unanswered, forwardTo: dial.number };
              } else {
                next = { ...unanswered, forwardTo: null };
              }
              setForwardError(null);
              missed.mutate(next, { onSuccess: () => toast.show(`Saved what happens to unanswered calls to ${display}.`, "success") });
            }}
          >
            <SelectField label="When nobody answers, or outside hours" value={unanswered.action} onChange={(e) => setUnanswered({ ...unanswered, action: e.target.value as Unanswered["action"] })}>
              <option value="voicemail">Take a voicemail</option>
              <option value="forward">Forward to another number</option>
              <option value="hang_up">End the call</option>
            </SelectField>
            {unanswered.action === "voicemail" ? (
              <SelectField label="Voicemail box" value={unanswered.voicemailUserId ?? ""} onChange={(e) => setUnanswered({ ...unanswered, voicemailUserId: e.target.value || null })}>
                <option value="">The workspace's shared voicemail</option>
                {people.map((m) => (
                  <option key={m.userId} value={m.userId}>
                    {m.name}
                  </option>
                ))}
              </SelectField>
            ) : null}
            {unanswered.action === "forward" ? (
              <TextField label="Forward to" type="tel" value={forwardText} onChange={(e) => setForwardText(e.target.value)} error={forwardError} />
            ) : null}
            {missed.isError ? <Notice tone="error">{missed.error.message}</Notice> : null}
            <div className="ui-form__actions">
              <Button type="submit" variant="primary" busy={missed.isPending}>
                Save
              </Button>
            </div>
          </form>
        </Section>
      </div>
    </Page>
  );
}
