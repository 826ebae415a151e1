import { useQuery } from "@tanstack/react-query";
import { ArrowRightLeft, Building2, ListOrdered, PhoneOutgoing, User } from "lucide-react";
import { type FormEvent, type ReactNode, useState } from "react";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionState } from "@/shared/session/session-context";
import type { TransferMode } from "@/phone/telephony/leg-arming";
import { NUMBER_RULES_UNAVAILABLE_TEXT, formatNumberForDisplay, normaliseDialNumber } from "@/shared/phone-numbers/phone-number";
import { useCallState, useTelephony } from "@/phone/telephony/telephony-context";
import { type ActiveCall, isActiveCall } from "@/phone/telephony/types";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import type { TransferTarget, TransferTargetRef } from "@/contracts/api/transfer.schemas";
import { transferTargetsQuery } from "../api/transfers";
import { useTransfer, useTransferLoaded } from "../hooks/transfer-provider";
import { isTransferActive } from "../model/transfer-controller";
import { transferStatus } from "../model/transfer-texts";
import "./transfer.css";
import { failedWithoutData } from "@/shared/api/reachability";

const OUTSIDE_NUMBER = /^\+1[0-9]{10}$/;
export const OUTSIDE_NUMBER_HINT = "Enter a 10-digit US or Canadian number.";

// Transfers are offered on routed calls of a workspace that has them, never on a listening leg.
function useTransferOffered(call: ActiveCall): boolean {
  const { plan } = useAccess();
  return plan.ready && plan.values.callTransfer === true && !call.monitorId;
}

const UNAVAILABLE_HINT_ID = "transfer-unavailable";

// The call stage's "Transfer" control: opens the targets. A phone that cannot transfer shows it
// disabled, with its reason under the controls.
function TransferButtonShown({ call }: { call: ActiveCall }) {
  const offered = useTransferOffered(call);
  const can = useTelephony().adapter.capabilities.transfer;
  const { state, pickerOpen, setPickerOpen } = useTransfer();
  if (!offered) return null;
  const live = call.status === "connected" || call.status === "held";
  if (!can.available) {
    return (
      <Button icon={<ArrowRightLeft />} disabled aria-describedby={UNAVAILABLE_HINT_ID}>
        Transfer
      </Button>
    );
  }
  return (
    <Button
      icon={<ArrowRightLeft />}
      aria-expanded={pickerOpen}
      aria-controls="transfer-panel"
      disabled={!live || isTransferActive(state.phase)}
      onClick={() => setPickerOpen(!pickerOpen)}
    >
      Transfer
    </Button>
  );
}

// Under the call's controls: the transfer under way, the targets to pick from, or why this phone
// cannot transfer.
function TransferPanelShown({ call }: { call: ActiveCall }) {
  const offered = useTransferOffered(call);
  const can = useTelephony().adapter.capabilities.transfer;
  const { state, pickerOpen } = useTransfer();
  if (state.phase !== "idle") return <TransferStatusView />;
  if (!offered) return null;
  if (!can.available) {
    return (
      <p id={UNAVAILABLE_HINT_ID} className="transfer-unavailable">
        {can.reason}
      </p>
    );
  }
  if (!pickerOpen) return null;
  return <TargetPicker call={call} />;
}

// A transfer's outcome once no call is left on the stage (a blind transfer that went through).
function TransferOutcomeShown() {
  const { call } = useCallState();
  const { state } = useTransfer();
  if (isActiveCall(call) || state.phase === "idle") return null;
  return (
    <div className="transfer-outcome">
      <TransferStatusView />
    </div>
  );
}

function TransferStatusView() {
  const { controller, state, setPickerOpen } = useTransfer();
  const { call } = useCallState();
  const status = transferStatus(state.phase, state.mode, state.targetName, state.error);
  if (!status) return null;
  const active = isTransferActive(state.phase);
  const failed = state.phase === "failed" || state.phase === "timed_out";
  return (
    <section id="transfer-panel" className={`transfer-status transfer-status--${status.tone}`} aria-label="Transfer">
      <p className="transfer-status__text" role="status">
        <Sentence>{status.text}</Sentence>
      </p>
      {active && state.error ? <Notice tone="error">{state.error}</Notice> : null}
      <div className="transfer-status__actions">
        {status.resolvable ? (
          <>
            <Button variant="primary" size="sm" busy={state.busy} onClick={() => void controller.complete()}>
              Hand off
            </Button>
            <Button size="sm" disabled={state.busy} onClick={() => void controller.comeBack()}>
              Come back
            </Button>
          </>
        ) : null}
        {!active ? (
          <Button
            size="sm"
            onClick={() => {
              controller.dismiss();
              setPickerOpen(failed && isActiveCall(call));
            }}
          >
            {failed ? "Back" : "Done"}
          </Button>
        ) : null}
      </div>
    </section>
  );
}

interface Choice {
  ref: TransferTargetRef;
  name: string;
}

function TargetPicker({ call }: { call: ActiveCall }) {
  const http = useHttpClient();
  const { session } = useSessionState();
  const { plan } = useAccess();
  const { controller } = useTransfer();
  const [filter, setFilter] = useState("");
  const targets = useQuery(transferTargetsQuery(http, session?.user.tenantId ?? "", session?.user.id ?? ""));
  const wanted = filter.trim().toLowerCase();
  const all = (targets.data?.targets ?? []).filter((target) => target.name.toLowerCase().includes(wanted));
  const people = all.filter((t): t is Extract<TransferTarget, { kind: "user" }> => t.kind === "user");
  const groups = all.filter((t): t is Extract<TransferTarget, { kind: "ring_group" }> => t.kind === "ring_group");
  const queues = plan.values.callcenter ? all.filter((t): t is Extract<TransferTarget, { kind: "queue" }> => t.kind === "queue") : [];

  const start = (mode: TransferMode, choice: Choice) => void controller.start(call, mode, choice.ref, choice.name);

  return (
    <section id="transfer-panel" className="transfer-panel" aria-labelledby="transfer-panel-title">
      <div className="transfer-panel__header">
        <h3 id="transfer-panel-title" className="transfer-panel__title">
          Transfer to
        </h3>
        <TextField label="Find a person, group or queue" className="transfer-panel__find" value={filter} onChange={(event) => setFilter(event.target.value)} />
      </div>
      {targets.isPending ? <Spinner label="Loading who can take the call…" /> : null}
      {failedWithoutData(targets) ? <Notice tone="error">{targets.error.message}</Notice> : null}
      {people.length > 0 ? (
        <TargetGroup title="People">
          {people.map((person) => (
            <TargetRow
              key={person.userId}
              icon={<User />}
              name={person.name}
              detail={`${person.available ? "Available" : "Not available"}${person.seatNames.length ? ` · ${person.seatNames.map(isolated).join(", ")}` : ""}`}
              choice={{ ref: { kind: "user", userId: person.userId }, name: person.name }}
              warm
              onStart={start}
            />
          ))}
        </TargetGroup>
      ) : null}
      {groups.length > 0 ? (
        <TargetGroup title="Ring groups">
          {groups.map((group) => (
            <TargetRow
              key={group.numberId}
              icon={<Building2 />}
              name={group.name}
              detail={formatNumberForDisplay(group.e164)}
              choice={{ ref: { kind: "ring_group", numberId: group.numberId }, name: group.name }}
              warm
              onStart={start}
            />
          ))}
        </TargetGroup>
      ) : null}
      {queues.length > 0 ? (
        <TargetGroup title="Queues">
          {queues.map((queue) => (
            <TargetRow
              key={queue.queueId}
              icon={<ListOrdered />}
              name={queue.name}
              detail="Queue · transfer now only"
              choice={{ ref: { kind: "queue", queueId: queue.queueId }, name: queue.name }}
              warm={false}
              onStart={start}
            />
          ))}
        </TargetGroup>
      ) : null}
      {targets.isSuccess && people.length + groups.length + queues.length === 0 && wanted ? (
        <p className="transfer-panel__empty">Nobody matches “{filter.trim()}”.</p>
      ) : null}
      {plan.values.callTransferExternal ? <OutsideNumber onStart={start} /> : null}
    </section>
  );
}

function TargetGroup({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="transfer-panel__group">
      <h4 className="transfer-panel__group-title">{title}</h4>
      <ul className="ui-list transfer-panel__list">{children}</ul>
    </div>
  );
}

function TargetRow({
  icon,
  name,
  detail,
  choice,
  warm,
  onStart,
}: {
  icon: ReactNode;
  name: string;
  detail: string;
  choice: Choice;
  warm: boolean;
  onStart: (mode: TransferMode, choice: Choice) => void;
}) {
  return (
    <li className="ui-list-row transfer-target" aria-label={name}>
      <span className="ui-list-row__leading" aria-hidden="true">
        {icon}
      </span>
      <span className="ui-list-row__text">
        <span className="ui-list-row__title">{name}</span>
        <span className="ui-list-row__subtitle">
          <Sentence>{detail}</Sentence>
        </span>
      </span>
      <span className="transfer-target__actions">
        <Button size="sm" aria-label={`Transfer now to ${name}`} onClick={() => onStart("blind", choice)}>
          Transfer now
        </Button>
        {warm ? (
          <Button size="sm" aria-label={`Talk first to ${name}`} onClick={() => onStart("warm", choice)}>
            Talk first
          </Button>
        ) : null}
      </span>
    </li>
  );
}

function OutsideNumber({ onStart }: { onStart: (mode: TransferMode, choice: Choice) => void }) {
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  async function choose(mode: TransferMode) {
    const parsed = await normaliseDialNumber(text).catch(() => null);
    if (!parsed) {
      setError(NUMBER_RULES_UNAVAILABLE_TEXT);
      return;
    }
    if (!parsed.ok || !OUTSIDE_NUMBER.test(parsed.number)) {
      setError(OUTSIDE_NUMBER_HINT);
      return;
    }
    setError(null);
    onStart(mode, { ref: { kind: "external", e164: parsed.number }, name: formatNumberForDisplay(parsed.number) });
  }
  function submit(event: FormEvent) {
    event.preventDefault();
    void choose("blind");
  }
  return (
    <form className="transfer-panel__group transfer-outside" onSubmit={submit}>
      <h4 className="transfer-panel__group-title">Outside number</h4>
      <div className="transfer-outside__row">
        <span className="transfer-outside__icon" aria-hidden="true">
          <PhoneOutgoing />
        </span>
        <TextField
          label="Outside number"
          className="transfer-outside__field"
          type="tel"
          inputMode="tel"
          autoComplete="off"
          value={text}
          error={error}
          onChange={(event) => {
            setText(event.target.value);
            setError(null);
          }}
        />
        <span className="transfer-target__actions">
          <Button size="sm" type="submit" aria-label="Transfer now to the outside number">
            Transfer now
          </Button>
          <Button size="sm" aria-label="Talk first to the outside number" onClick={() => void choose("warm")}>
            Talk first
          </Button>
        </span>
      </div>
    </form>
  );
}

// The transfer's parts show once its code has come (right after the line answered).
export function TransferButton({ call }: { call: ActiveCall }) {
  return useTransferLoaded() ? <TransferButtonShown call={call} /> : null;
}

export function TransferPanel({ call }: { call: ActiveCall }) {
  return useTransferLoaded() ? <TransferPanelShown call={call} /> : null;
}

export function TransferOutcome() {
  return useTransferLoaded() ? <TransferOutcomeShown /> : null;
}
