import { createContext, type ReactNode, useCallback, useContext, useMemo, useRef, useState } from "react";
import { Sentence } from "./sentence";
import "./ui.css";

export interface ToastMessage {
  id: number;
  text: string;
  tone: "info" | "error" | "success";
}

interface ToastApi {
  show(text: string, tone?: ToastMessage["tone"]): void;
}

const ToastContext = createContext<ToastApi>({ show: () => undefined });

export const TOAST_VISIBLE_MS = 5000;

// Short notes that come and go, announced politely, in one region at the corner of the window.
export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<ToastMessage[]>([]);
  const next = useRef(1);
  const dismiss = useCallback((id: number) => setToasts((all) => all.filter((t) => t.id !== id)), []);
  const api = useMemo<ToastApi>(
    () => ({
      show(text, tone = "info") {
        const id = next.current++;
        setToasts((all) => [...all.slice(-2), { id, text, tone }]);
        window.setTimeout(() => dismiss(id), TOAST_VISIBLE_MS);
      },
    }),
    [dismiss],
  );
  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className="ui-toasts" role="status" aria-live="polite">
        {toasts.map((toast) => (
          <p key={toast.id} className={`ui-toast ui-toast--${toast.tone}`}>
            <Sentence>{toast.text}</Sentence>
          </p>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  return useContext(ToastContext);
}
