// Tells the back-end that this application is open: PUT every 30 s and whenever the visibility,
// the route or the access token changes, only while the page is visible (or always, with the
// call-centre feature on); DELETE when the page is hidden for good or the user leaves.
import type { AppPresenceBody } from "@/contracts/api/presence.schemas";

export const PRESENCE_INTERVAL_MS = 30_000;
export const PRESENCE_UNAVAILABLE =
  "Agent app control is unavailable. Your app could not report that it is open.";

export interface PresenceInputs {
  pathname: string;
  viewId: string;
  accessToken: string;
  visible: boolean;
  callcenter: boolean;
}

export interface PresenceHeartbeatOptions {
  clientInstanceId: string;
  surface: "desktop" | "web";
  put(body: AppPresenceBody): Promise<unknown>;
  /** A keep-alive DELETE whose outcome does not matter. */
  remove(clientInstanceId: string): void;
  /** The text to show, or null when the last report went through. */
  onProblem(message: string | null): void;
}

export class PresenceHeartbeat {
  private inputs: PresenceInputs | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private sequence = 0;
  private stopped = false;

  constructor(private readonly options: PresenceHeartbeatOptions) {}

  /** Takes the current inputs; the first call starts the heartbeat. */
  update(next: PresenceInputs): void {
    if (this.stopped) return;
    const previous = this.inputs;
    this.inputs = next;
    if (this.timer === null) {
      this.timer = setInterval(() => this.send(), PRESENCE_INTERVAL_MS);
    }
    const changed =
      previous === null ||
      previous.visible !== next.visible ||
      previous.pathname !== next.pathname ||
      previous.viewId !== next.viewId ||
      previous.accessToken !== next.accessToken;
    if (changed) this.send();
  }

  /** The page is going away (unload or the back/forward cache). */
  pageHidden(): void {
    if (!this.stopped) this.options.remove(this.options.clientInstanceId);
  }

  /** The user signed out or the application ends. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.options.remove(this.options.clientInstanceId);
  }

  private send(): void {
    const inputs = this.inputs;
    if (!inputs || this.stopped || !(inputs.visible || inputs.callcenter)) return;
    const sequence = ++this.sequence;
    const body: AppPresenceBody = {
      clientInstanceId: this.options.clientInstanceId,
      surface: this.options.surface,
      pathname: inputs.pathname,
      viewId: inputs.viewId,
    };
    // Only the newest report's outcome is shown: an older one may finish later.
    this.options.put(body).then(
      () => {
        if (sequence === this.sequence && !this.stopped) this.options.onProblem(null);
      },
      () => {
        if (sequence === this.sequence && !this.stopped) this.options.onProblem(PRESENCE_UNAVAILABLE);
      },
    );
  }
}
