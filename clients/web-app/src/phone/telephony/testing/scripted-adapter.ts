import { StateCell } from "@/shared/state/state-cell";
import type {
  TelephonyAdapter,
  TelephonyCapabilities,
  TelephonyCallState,
  TelephonyRegistrationState,
  WebRtcCredentials,
} from "../types";
import { IDLE_CALL, NOT_OFFERED, UNREGISTERED } from "../types";
import type { LineConfig } from "@/contracts/api/provisioning.schemas";

// An adapter for rules tests: registers when it holds a login token, fails without one, and lets
// the test set the call record.
export class ScriptedAdapter implements TelephonyAdapter {
  readonly mode = "telnyx-websocket" as const;
  // A WebRTC-like line: it is configured and logged in; it has no call legs or first-word hold.
  capabilities: TelephonyCapabilities = {
    transfer: NOT_OFFERED,
    monitor: NOT_OFFERED,
    firstWordHold: NOT_OFFERED,
    lineConfig: { available: true, configureLine: (config) => this.configureLine(config) },
    webRtcLogin: {
      available: true,
      configureCredentials: (credentials) => this.configureCredentials(credentials),
      setCallerNumber: (number) => this.setCallerNumber(number),
    },
  };
  readonly registration = new StateCell<TelephonyRegistrationState>(UNREGISTERED);
  readonly call = new StateCell<TelephonyCallState>(IDLE_CALL);
  readonly log: string[] = [];
  token: string | null = null;
  callerNumber: string | null = null;
  registerOutcome: "by-token" | "fail" | "register" = "by-token";

  async configureLine(config: LineConfig): Promise<void> {
    this.log.push(`configureLine ${config.seatId}`);
  }

  configureCredentials(credentials: WebRtcCredentials): void {
    this.log.push(`configureCredentials ${credentials.loginToken} ${credentials.callerNumber ?? "-"}`);
    this.token = credentials.loginToken;
    if (credentials.callerNumber) this.callerNumber = credentials.callerNumber;
  }

  setCallerNumber(number: string | null): void {
    this.log.push(`setCallerNumber ${number ?? "null"}`);
    this.callerNumber = number;
  }

  async register(): Promise<void> {
    this.log.push("register");
    const ok = this.registerOutcome === "register" || (this.registerOutcome === "by-token" && this.token !== null);
    this.registration.set(ok ? { status: "registered", expires: 300 } : { status: "failed", message: "no token" });
  }

  async unregister(): Promise<void> {
    this.log.push("unregister");
    this.token = null;
    this.callerNumber = null;
    this.registration.set(UNREGISTERED);
  }

  async placeCall(): Promise<void> {}
  async accept(): Promise<void> {}
  async hangup(): Promise<void> {}
  async setMuted(): Promise<void> {}
  async setHeld(): Promise<void> {}
  async sendDtmf(): Promise<void> {}

  onRegistrationState(listener: (state: TelephonyRegistrationState) => void): () => void {
    return this.registration.subscribe(listener);
  }

  onCallState(listener: (state: TelephonyCallState) => void): () => void {
    return this.call.subscribe(listener);
  }

  registers(): number {
    return this.log.filter((line) => line === "register").length;
  }
}
