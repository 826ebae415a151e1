import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { RefreshCw } from "lucide-react";
import { useId, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionState } from "@/shared/session/session-context";
import { lineProblemText } from "@/phone/telephony/line-problem";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { useCallState, useLineState, useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { callerIdQuery, callerNumberInUse, callerNumberText, setOutboundNumber } from "@/phone/telephony/caller-id";
import "./call-settings.css";
import { failedWithoutData } from "@/shared/api/reachability";
import { pageLocalStorage } from "@/shared/storage/kept-settings";
import { LINE_DETAILS_OPEN_KEY } from "../model/line-details-setting";

const AUTOMATIC = "";

export function PhoneNumbersScreen() {
  const line = useLineState();
  return (
    <Page title="Phone numbers" description="The numbers you call from, and your phone line.">
      <div className="call-settings">
      {line.seatId ? (
        <CallerNumbers seatId={line.seatId} />
      ) : line.configSource === "no-line" ? (
        <Notice>No line yet — this workspace can't place calls until a line is provisioned.</Notice>
      ) : line.configSource === "pending" ? (
        <Spinner label="Loading your line…" />
      ) : null}
      <LineDetails />
      </div>
    </Page>
  );
}

function CallerNumbers({ seatId }: { seatId: string }) {
  const http = useHttpClient();
  const queryClient = useQueryClient();
  const { line } = useTelephony();
  const { session } = useSessionState();
  const lineState = useLineState();
  const query = useQuery(callerIdQuery(http, seatId));
  const [result, setResult] = useState<string | null>(null);
  const groupId = useId();
  const change = useMutation({
    mutationFn: async (numberId: string | null) => {
      const accessToken = session?.accessToken ?? null;
      const updated = await setOutboundNumber(http, seatId, numberId);
      queryClient.setQueryData(callerIdQuery(http, seatId).queryKey, updated);
      const applied = await line.applyCallerNumber(updated.callerNumber, { accessToken, seatId });
      return applied;
    },
    onMutate: () => setResult(null),
    onSuccess: (applied) => {
      // Where the app cannot hand the number to the line ("unsupported"), the phone service sets
      // the line's caller ID from the seat's choice.
      setResult(applied === "deferred" ? "Saved. Your calls use the new number once the line has reconnected." : "Saved.");
    },
  });

  if (query.isPending) return <Spinner label="Loading your numbers…" />;
  if (failedWithoutData(query)) return <Notice tone="error">{query.error.message}</Notice>;
  const callerId = query.data;
  // The choice shows at once; the saved one again if saving fails.
  const selected = change.isPending ? (change.variables ?? AUTOMATIC) : (callerId.outboundNumberId ?? AUTOMATIC);
  return (
    <section className="call-settings__section" aria-labelledby={`${groupId}-title`}>
      <h2 id={`${groupId}-title`} className="call-settings__heading">
        Your numbers
      </h2>
      {callerId.numbers.length === 0 ? (
        <p className="call-settings__text">No numbers are assigned to you yet.</p>
      ) : (
        <ul className="call-settings__numbers">
          {callerId.numbers.map((number) => (
            <li key={number.id} className="call-settings__number">
              <span className="tabular">{formatNumberForDisplay(number.e164)}</span>
              <span className="call-settings__hint">{number.label}</span>
            </li>
          ))}
        </ul>
      )}
      <fieldset className="call-settings__fieldset" disabled={change.isPending}>
        <legend className="call-settings__label">Outbound caller number</legend>
        <p className="call-settings__hint">
          What the people you call see. Now: {callerNumberText(callerNumberInUse(lineState.callerNumber, callerId))}.
        </p>
        <label className="call-settings__radio">
          <input
            type="radio"
            name={`${groupId}-caller`}
            value={AUTOMATIC}
            checked={selected === AUTOMATIC}
            onChange={() => change.mutate(null)}
          />
          Automatic (your line's number)
        </label>
        {callerId.numbers.map((number) => (
          <label key={number.id} className="call-settings__radio">
            <input
              type="radio"
              name={`${groupId}-caller`}
              value={number.id}
              checked={selected === number.id}
              onChange={() => change.mutate(number.id)}
            />
            <span className="tabular">{formatNumberForDisplay(number.e164)}</span>
            <span className="call-settings__hint">{number.label}</span>
          </label>
        ))}
      </fieldset>
      {change.isError ? <Notice tone="error">{change.error.message}</Notice> : null}
      {result ? <Notice tone="success">{result}</Notice> : null}
    </section>
  );
}

function readDetailsOpen(): boolean {
  try {
    return pageLocalStorage()?.getItem(LINE_DETAILS_OPEN_KEY) === "true";
  } catch {
    return false;
  }
}

function LineDetails() {
  const { line, mode } = useTelephony();
  const state = useLineState();
  const { call } = useCallState();
  const [refreshing, setRefreshing] = useState(false);
  const inCall = isActiveCall(call);
  const registration = state.lineConfig?.registration;
  return (
    <section className="call-settings__section" aria-labelledby="line-title">
      <h2 id="line-title" className="call-settings__heading">
        Your line
      </h2>
      <details
        className="call-settings__details"
        open={readDetailsOpen()}
        onToggle={(event) => {
          try {
            pageLocalStorage()?.setItem(LINE_DETAILS_OPEN_KEY, String((event.target as HTMLDetailsElement).open));
          } catch {
            // Kept for this page only.
          }
        }}
      >
        <summary>Connection details</summary>
        <dl className="call-settings__facts">
          <dt>Status</dt>
          <dd>{registrationText(state)}</dd>
          <dt>Calls run</dt>
          <dd>{mode === "telnyx-websocket" ? "In this app (WebRTC)" : mode === "stub" ? "Nowhere (demo line)" : "In the desktop app's calling core"}</dd>
          {registration ? (
            <>
              <dt>SIP user</dt>
              <dd className="tabular">{registration.username}</dd>
              {registration.domain ? (
                <>
                  <dt>Domain</dt>
                  <dd>{registration.domain}</dd>
                </>
              ) : null}
              {registration.transport ? (
                <>
                  <dt>Transport</dt>
                  <dd>{registration.transport.toUpperCase()}</dd>
                </>
              ) : null}
            </>
          ) : null}
        </dl>
      </details>
      <div className="call-settings__refresh">
        <Button
          icon={<RefreshCw />}
          disabled={inCall}
          busy={refreshing}
          aria-describedby={inCall ? "refresh-hint" : undefined}
          onClick={() => {
            setRefreshing(true);
            void line.refreshLine().finally(() => setRefreshing(false));
          }}
        >
          Refresh line
        </Button>
        {inCall ? (
          <p id="refresh-hint" className="call-settings__hint">
            The line can be refreshed once the call has ended.
          </p>
        ) : null}
      </div>
    </section>
  );
}

function registrationText(state: ReturnType<typeof useLineState>): string {
  switch (state.registration.status) {
    case "registered":
      return "Ready for calls";
    case "registering":
      return "Connecting…";
    case "failed":
      return lineProblemText(state.registration.message);
    default:
      return state.configSource === "no-line" ? "No line" : "Offline";
  }
}
