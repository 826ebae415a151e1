import { type ReactNode, useState } from "react";
import { Button } from "./button";
import { Dialog } from "./dialog";
import { Notice } from "./notice";
import { Sentence } from "./sentence";
import "./ui.css";

// Asks before something that costs money or can't be undone. The action runs on confirm; its
// failure stays in the dialog as text, and the dialog closes only when it succeeded.
export function ConfirmDialog({
  open,
  title,
  confirmLabel,
  tone = "danger",
  onConfirm,
  onClose,
  children,
}: {
  open: boolean;
  title: string;
  confirmLabel: string;
  tone?: "danger" | "primary";
  onConfirm: () => Promise<unknown>;
  onClose: () => void;
  children: ReactNode;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const close = () => {
    if (busy) return;
    setError(null);
    onClose();
  };
  return (
    <Dialog
      open={open}
      title={title}
      onClose={close}
      actions={
        <>
          <Button onClick={close} disabled={busy}>
            Cancel
          </Button>
          <Button
            variant={tone}
            busy={busy}
            onClick={async () => {
              setBusy(true);
              setError(null);
              try {
                await onConfirm();
                setBusy(false);
                onClose();
              } catch (failure) {
                setBusy(false);
                setError(failure instanceof Error ? failure.message : "Something went wrong. Try again.");
              }
            }}
          >
            {confirmLabel}
          </Button>
        </>
      }
    >
      <div className="ui-confirm__text">
        <Sentence>{children}</Sentence>
      </div>
      {error ? (
        <div className="ui-confirm__error">
          <Notice tone="error">{error}</Notice>
        </div>
      ) : null}
    </Dialog>
  );
}
