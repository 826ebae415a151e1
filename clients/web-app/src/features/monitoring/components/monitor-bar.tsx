import { Headphones, X } from "lucide-react";
import { Button, IconButton } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { Sentence } from "@/shared/ui/sentence";
import type { MonitorController, MonitorState } from "../model/monitor-controller";
import "./monitoring.css";

const STATE_TEXT = {
  requested: "Connecting…",
  active: "Listening",
  stopped: "Stopped listening",
  failed: "Listening failed",
} as const;

// What the supervisor is listening to, with "Stop listening"; and why listening failed.
export function MonitorBar({ controller, state }: { controller: MonitorController; state: MonitorState }) {
  const { target, monitor, pending, error } = state;
  const running = monitor !== null && (monitor.state === "requested" || monitor.state === "active");
  if (!target && !error) return null;
  return (
    <div className="monitor-bar">
      {target && (pending || monitor) ? (
        <section className={`monitor-bar__status${running ? " monitor-bar__status--on" : ""}`} aria-label="Listening">
          <Headphones aria-hidden="true" />
          <p role="status" className="monitor-bar__text">
            <strong>{pending ? "Requesting…" : STATE_TEXT[monitor!.state]}</strong> <Sentence>{target.label}</Sentence>
          </p>
          {running ? (
            <Button size="sm" variant="danger" onClick={() => void controller.stop()}>
              Stop listening
            </Button>
          ) : null}
        </section>
      ) : null}
      {error ? (
        <div className="monitor-bar__error">
          <Notice tone="error">{error}</Notice>
          <IconButton label="Dismiss" size="sm" icon={<X />} onClick={() => controller.dismissError()} />
        </div>
      ) : null}
    </div>
  );
}
