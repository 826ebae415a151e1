import { CircleCheck, Download, LoaderCircle, RefreshCw, RotateCcw, TriangleAlert } from "lucide-react";
import { usePlatform } from "@/shared/platform/platform-context";
import { Button } from "@/shared/ui/button";
import { useDesktopUpdater } from "../hooks/use-desktop-updater";
import { updateLabelText } from "../model/desktop-updater";
import "./update-control.css";

// A small control in the header of the desktop program: status, version, progress and "Install".
export function UpdateControl() {
  const { desktopShell } = usePlatform();
  const updater = useDesktopUpdater(desktopShell);
  if (!updater) return null;
  const { label } = updater;
  const text = updateLabelText(label);
  switch (label.kind) {
    case "checking":
      return (
        <p className="update-control" role="status">
          <LoaderCircle className="update-control__spin" aria-hidden="true" /> {text}
        </p>
      );
    case "up-to-date":
      return (
        <p className="update-control" role="status">
          <CircleCheck aria-hidden="true" /> {text}
        </p>
      );
    case "version":
      return text ? (
        <p className="update-control update-control--quiet tabular" role="status">
          {text}
        </p>
      ) : null;
    case "available":
      return (
        <Button size="sm" variant="primary" icon={<Download />} onClick={updater.apply}>
          {text}
        </Button>
      );
    case "downloading":
      return (
        <p className="update-control tabular" role="status">
          <LoaderCircle className="update-control__spin" aria-hidden="true" /> {text}
          <progress className="update-control__bar" max={100} value={label.progress} aria-label="Update download" />
        </p>
      );
    case "error":
      return (
        <p className="update-control update-control--error" role="status">
          <TriangleAlert aria-hidden="true" />
          <span className="update-control__message" title={text}>
            {text}
          </span>
          {label.action === "retry" ? (
            <Button size="sm" variant="ghost" icon={<RefreshCw />} onClick={updater.retry}>
              Try again
            </Button>
          ) : null}
          {label.action === "restart" ? (
            <Button size="sm" variant="ghost" icon={<RotateCcw />} onClick={updater.retry}>
              Restart now
            </Button>
          ) : null}
        </p>
      );
  }
}
