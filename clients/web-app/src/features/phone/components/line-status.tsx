import { CircleAlert, CircleCheck, LoaderCircle, PhoneOff } from "lucide-react";
import { useLineState, useTelephony } from "@/phone/telephony/telephony-context";
import { Button } from "@/shared/ui/button";
import { useNow } from "@/shared/time/use-now";
import { lineStatus, retryCountdownText } from "../model/line-status";

// The line's state in words and shape, with the retry countdown or "Retry now".
export function LineStatusLine() {
  const { line } = useTelephony();
  const state = useLineState();
  const counting = state.registrationRetry.nextAt !== null;
  const now = useNow(250, counting);
  const status = lineStatus(state, now);
  const icon =
    status.kind === "ready" ? <CircleCheck /> : status.kind === "connecting" ? <LoaderCircle /> : status.kind === "no-line" || status.kind === "offline" ? <PhoneOff /> : <CircleAlert />;
  const canRetry = status.kind === "unavailable" || (status.kind === "failed" && status.exhausted);
  return (
    <div className={`line-status line-status--${status.kind}`}>
      <p className="line-status__text" role="status">
        <span className="line-status__icon" aria-hidden="true">
          {icon}
        </span>
        <span>
          {status.text}
          {status.kind === "failed" && status.retryInSeconds !== null ? ` ${retryCountdownText(status.retryInSeconds)}` : null}
        </span>
      </p>
      {canRetry ? (
        <Button size="sm" onClick={() => void line.retryNow()}>
          Retry now
        </Button>
      ) : null}
    </div>
  );
}
