import { X } from "lucide-react";
import { type ReactNode, useEffect, useId, useRef } from "react";
import { IconButton } from "./button";
import { Sentence } from "./sentence";
import "./ui.css";

// A modal dialog on the platform's <dialog>: the focus stays inside, Escape closes it, and the
// focus returns to where it was. It opens with the focus on the control marked data-autofocus, else
// on the platform's choice (the first control, Close).
export function Dialog({ open, title, onClose, children, actions, wide, className }: { open: boolean; title: string; onClose: () => void; children?: ReactNode; actions?: ReactNode; wide?: boolean; className?: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      dialog.showModal();
      // showModal() moves the focus itself, after React's autoFocus has run.
      dialog.querySelector<HTMLElement>("[data-autofocus]")?.focus();
    }
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog
      ref={ref}
      className={["ui-dialog", wide ? "ui-dialog--wide" : null, className].filter(Boolean).join(" ")}
      aria-labelledby={titleId}
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
    >
      <header className="ui-dialog__header">
        <h2 id={titleId} className="ui-dialog__title">
          <Sentence>{title}</Sentence>
        </h2>
        <IconButton label="Close" icon={<X />} onClick={onClose} />
      </header>
      <div className="ui-dialog__body">{children}</div>
      {actions ? <footer className="ui-dialog__actions">{actions}</footer> : null}
    </dialog>
  );
}
