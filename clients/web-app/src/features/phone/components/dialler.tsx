import { Delete, Phone } from "lucide-react";
import { type FormEvent, useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { useDialEntry, useDialEntryState } from "@/shared/dial-intents/dial-entry-context";
import { usePreparedCall } from "@/shared/prepared-call/prepared-call-context";
import { canDial } from "@/phone/telephony/call-controller";
import { endedCallText } from "@/phone/telephony/call-outcome";
import { callerNumberText } from "@/phone/telephony/caller-id";
import { formatNumberForDialEntry, useNumberRulesLoaded } from "@/shared/phone-numbers/phone-number";
import { useCallState, useLineState, useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { useCallerNumber } from "@/phone/telephony/use-caller-number";
import { Button, IconButton } from "@/shared/ui/button";
import { soundsKeypadTone } from "../model/keypad";
import { endedCallId } from "../model/placed-number";
import { Keypad } from "./keypad";
import { LineStatusLine } from "./line-status";

export function Dialler() {
  const { controller, sounds } = useTelephony();
  const { call, dialError } = useCallState();
  const line = useLineState();
  const caller = useCallerNumber();
  // The line's own number shows in its national form once the numbering plans are here.
  useNumberRulesLoaded();
  // The number lives with the application, so that links, deep links and search can put one in.
  // One put in from outside is staged: only the Call button places it, and typing clears the mark.
  const entry = useDialEntry();
  const { number, staged, notice } = useDialEntryState();
  // A call prepared by an agent client waits in the dialler; only its offer's Call places it.
  const prepared = usePreparedCall();
  useEffect(() => {
    if (prepared) entry.type(formatNumberForDialEntry(prepared.number));
  }, [prepared, entry]);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const allowed = canDial(call, line) && number.trim() !== "";
  // During a call the call's own keypad sends tones; a second pad here would only type a number.
  const onCall = isActiveCall(call);
  const failure = call.status === "ended" ? endedCallText(call) : null;
  const message = dialError ?? failure ?? notice;

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!allowed || busy || !entry.mayPlace("call-button")) return;
    setBusy(true);
    try {
      if (await controller.dial(number)) entry.placed(endedCallId(controller.getState().call));
    } finally {
      setBusy(false);
    }
  }

  function press(key: string) {
    sounds.playKeypad(key);
    entry.type(entry.getState().number + key);
    controller.clearDialError();
    input.current?.focus();
  }

  return (
    <section className="dialler" aria-labelledby="dialler-title">
      <h2 id="dialler-title" className="visually-hidden">
        Dialler
      </h2>
      <LineStatusLine />
      <p className="dialler__from">
        <span className="dialler__from-label">Calling from</span>{" "}
        <span className="dialler__from-number tabular">{caller.loading ? "…" : callerNumberText(caller.number)}</span>{" "}
        <Link to="/settings/numbers" className="dialler__from-change">
          Change
        </Link>
      </p>
      <form className="dialler__form" onSubmit={(event) => void submit(event)}>
        <div className="dialler__entry">
          <label htmlFor="dial-number" className="visually-hidden">
            Number to call
          </label>
          <input
            id="dial-number"
            ref={input}
            className="dialler__input tabular"
            type="tel"
            inputMode="tel"
            autoComplete="off"
            placeholder="Enter a number"
            value={number}
            aria-invalid={dialError ? true : undefined}
            aria-describedby={message ? "dial-message" : undefined}
            onChange={(event) => {
              entry.type(event.target.value);
              controller.clearDialError();
            }}
            data-staged={staged ? "true" : undefined}
            onKeyDown={(event) => {
              // Enter does not place a number that came from outside; the Call button does.
              if (event.key === "Enter" && !entry.mayPlace("enter")) {
                event.preventDefault();
                return;
              }
              if (!onCall && soundsKeypadTone(event)) sounds.playKeypad(event.key);
            }}
          />
          {number !== "" ? (
            <IconButton
              label="Delete last digit"
              icon={<Delete />}
              onClick={() => {
                entry.type(entry.getState().number.slice(0, -1));
                input.current?.focus();
              }}
            />
          ) : null}
        </div>
        {message ? (
          <p id="dial-message" className="dialler__message" role="alert">
            {message}
          </p>
        ) : null}
        {onCall ? (
          <p className="dialler__on-call">You're on a call. Its tones go through Keypad in the call bar.</p>
        ) : (
          <Keypad label="Dial pad" onKey={press} />
        )}
        <Button type="submit" variant="primary" className="dialler__call" icon={<Phone />} disabled={!allowed} busy={busy}>
          Call
        </Button>
      </form>
    </section>
  );
}
