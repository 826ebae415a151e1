// Incoming-call alerts in a plain browser (the desktop shell raises its own): a notification while
// the page is hidden or unfocused, and a title that blinks while it is hidden.

import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import type { TelephonyCallState } from "../telephony/types";
import { isolated } from "@/shared/text/outside-text";

export const CALL_ALERTS_PROMPTED_KEY = "velmara.web-app.call-alerts.prompted.v1";
const TITLE_BLINK_MS = 1_000;

type NotificationFactory = {
  new (title: string, options?: NotificationOptions): Notification;
  readonly permission: NotificationPermission;
  requestPermission(): Promise<NotificationPermission>;
};

export interface CallAlertsDeps {
  win: Window;
  notifications: NotificationFactory | undefined;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
}

export function incomingCallBody(call: { displayName?: string; remote: string }): string {
  const number = formatNumberForDisplay(call.remote);
  const name = call.displayName?.trim();
  return name ? `${isolated(name)} · ${number}` : number;
}

export class CallAlerts {
  private notification: Notification | null = null;
  private shownFor: string | null = null;
  private blink: ReturnType<typeof setInterval> | null = null;
  private ownTitle: string | null = null;
  private ringing: { callId: string; label: string; body: string } | null = null;
  private readonly onVisibility = () => this.refresh();

  constructor(private readonly deps: CallAlertsDeps) {
    deps.win.document.addEventListener("visibilitychange", this.onVisibility);
    deps.win.addEventListener("blur", this.onVisibility);
    deps.win.addEventListener("focus", this.onVisibility);
  }

  // Asks for permission once, on the first click after sign-in.
  promptOnFirstClick(): () => void {
    const { win, notifications, storage } = this.deps;
    const ask = () => {
      win.removeEventListener("click", ask, true);
      try {
        if (!notifications || storage?.getItem(CALL_ALERTS_PROMPTED_KEY)) return;
        storage?.setItem(CALL_ALERTS_PROMPTED_KEY, "1");
        if (notifications.permission === "default") void notifications.requestPermission().catch(() => {});
      } catch {
        // Storage or notifications refused: no alerts.
      }
    };
    win.addEventListener("click", ask, true);
    return () => win.removeEventListener("click", ask, true);
  }

  callChanged(call: TelephonyCallState): void {
    if (call.status === "ringing" && call.direction === "inbound") {
      const name = call.displayName?.trim();
      this.ringing = { callId: call.callId, label: name || formatNumberForDisplay(call.remote), body: incomingCallBody(call) };
    } else {
      this.ringing = null;
    }
    this.refresh();
  }

  dispose(): void {
    this.ringing = null;
    this.refresh();
    this.deps.win.document.removeEventListener("visibilitychange", this.onVisibility);
    this.deps.win.removeEventListener("blur", this.onVisibility);
    this.deps.win.removeEventListener("focus", this.onVisibility);
  }

  private refresh(): void {
    const { win, notifications } = this.deps;
    const doc = win.document;
    const ringing = this.ringing;
    const away = doc.visibilityState === "hidden" || !doc.hasFocus();
    const key = ringing ? `${ringing.callId}\n${ringing.body}` : null;
    if (ringing && away && notifications?.permission === "granted" && this.shownFor !== key) {
      this.notification?.close();
      try {
        const shown = new notifications("Incoming call", {
          body: ringing.body,
          tag: `velmara-incoming-call:${ringing.callId}`,
          requireInteraction: true,
        });
        shown.onclick = () => {
          win.focus();
          shown.close();
        };
        this.notification = shown;
        this.shownFor = key;
      } catch {
        // Notifications refused by the browser.
      }
    }
    if (!ringing) {
      this.notification?.close();
      this.notification = null;
      this.shownFor = null;
    }
    const blinking = ringing !== null && doc.visibilityState === "hidden";
    if (blinking && this.blink === null) {
      this.ownTitle = doc.title;
      let alternate = false;
      this.blink = setInterval(() => {
        alternate = !alternate;
        doc.title = alternate && this.ringing ? `📞 Incoming call · ${this.ringing.label}` : (this.ownTitle ?? doc.title);
      }, TITLE_BLINK_MS);
    } else if (!blinking && this.blink !== null) {
      clearInterval(this.blink);
      this.blink = null;
      if (this.ownTitle !== null) doc.title = this.ownTitle;
      this.ownTitle = null;
    }
  }
}
