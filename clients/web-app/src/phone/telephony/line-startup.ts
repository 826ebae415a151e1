// Line start-up: which line the signed-in user calls on, its WebRTC credentials, registration and
// its retries, and the outbound caller number. One instance lives as long as the page.

import { type Clock, systemClock } from "@/shared/time/clock";
import { type LineConfig, type Seat, lineConfigSchema, seatsReplySchema, webRtcTokenSchema } from "@/contracts/api/provisioning.schemas";
import { StateCell } from "@/shared/state/state-cell";
import type { TelephonyAdapter, TelephonyCallState, TelephonyRegistrationState } from "./types";
import { UNREGISTERED, isActiveCall } from "./types";

export interface LineStartupApi {
  seats(): Promise<unknown>;
  lineConfig(seatId: string): Promise<unknown>;
  webrtcToken(seatId: string): Promise<unknown>;
}

export interface LineSession {
  userId: string;
  workspaceId: string | null;
  accessToken: string;
}

export type ConfigSource = "pending" | "n/a" | "provisioned" | "no-line" | "unavailable" | "env-fallback";

export interface RegistrationRetry {
  attempt: number;
  nextAt: number | null;
  exhausted: boolean;
}

/** Whose line it is: the user and workspace it was started for. */
export interface LineOwner {
  userId: string;
  workspaceId: string | null;
}

export interface LineStartupState {
  configSource: ConfigSource;
  lineConfig: LineConfig | null;
  callerNumber: string | null;
  seatId: string | null;
  registration: TelephonyRegistrationState;
  registrationRetry: RegistrationRetry;
  // The last try could not get the line's WebRTC login: the service failed or could not be reached
  // (a line that fails to register then fails for that, not for a missing setup).
  loginUnreachable: boolean;
  // A call is going on that belongs to someone other than the signed-in user (their session
  // expired during it): the screens show nothing of it.
  othersCall: boolean;
}

export type ApplyCallerNumberResult = "applied" | "unsupported" | "deferred";

export class NoLineError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "NoLineError";
  }
}

export const RETRY_LIMIT = 6;
const RETRY_BASE_MS = 2_000;
const RETRY_CAP_MS = 30_000;
const RETRYABLE_SOURCES: ReadonlySet<ConfigSource> = new Set(["provisioned", "env-fallback", "n/a"]);

// 2, 4, 8, 16, 30, 30 s for the retries counted 0 to 5.
export function retryDelayMs(count: number): number {
  return Math.min(RETRY_BASE_MS * 2 ** count, RETRY_CAP_MS);
}

function statusOf(error: unknown): number | undefined {
  const status = typeof error === "object" && error !== null ? (error as { status?: unknown }).status : undefined;
  return typeof status === "number" ? status : undefined;
}

// The back-end's answer for a workspace whose WebRTC logins are switched off: a setup, not an outage.
const LOGINS_OFF_CODE = "provider_adapter_unavailable";

// Whether a failed WebRTC login request says the service is down or out of reach (no answer at all,
// or a server error) rather than that the line lacks something.
export function serviceUnreachable(error: unknown): boolean {
  const status = statusOf(error);
  if (status === undefined) return true;
  const code = (error as { code?: unknown }).code;
  return status >= 500 && code !== LOGINS_OFF_CODE;
}

export interface LineStartupDeps {
  adapter: TelephonyAdapter;
  api: LineStartupApi;
  clock?: Clock;
  log?: Pick<Console, "info" | "warn">;
  // A seat fixed at build time, taken before any other; empty in the shipped build.
  buildSeatId?: string;
  // Calls the listener when the system says the network is back (the page's "online" event);
  // returns the unsubscribe.
  onNetworkBack?(listener: () => void): () => void;
}

export class LineStartup {
  private readonly cell: StateCell<LineStartupState>;
  private readonly adapter: TelephonyAdapter;
  private readonly clock: Clock;
  private readonly log: Pick<Console, "info" | "warn">;
  private readonly initialSource: ConfigSource;
  private session: LineSession | null = null;
  // undefined: nothing processed yet; null: processed "signed out".
  private lastKey: string | null | undefined = undefined;
  private started = false;
  private runCounter = 0;
  private callerCounter = 0;
  private teardown: Promise<void> = Promise.resolve();
  private callActive = false;
  // The line's owner when each call began: a call belongs to whoever's line placed or took it.
  private callOwner: { callId: string; owner: LineOwner | null; callerNumber: string | null } | null = null;
  // The user and workspace the started line belongs to.
  private owner: LineOwner | null = null;
  private attemptInProgress = false;
  private retryCount = 0;
  private retryTimer: unknown = null;
  private readonly unsubscribes: Array<() => void> = [];

  constructor(private readonly deps: LineStartupDeps) {
    this.adapter = deps.adapter;
    this.clock = deps.clock ?? systemClock;
    this.log = deps.log ?? console;
    this.initialSource = this.adapter.capabilities.lineConfig.available ? "pending" : "n/a";
    this.cell = new StateCell<LineStartupState>({
      configSource: this.initialSource,
      lineConfig: null,
      callerNumber: null,
      seatId: null,
      registration: UNREGISTERED,
      registrationRetry: { attempt: 0, nextAt: null, exhausted: false },
      loginUnreachable: false,
      othersCall: false,
    });
  }

  // Starts following the adapter's registration and calls (once).
  start(): void {
    if (this.unsubscribes.length > 0) return;
    this.unsubscribes.push(
      this.adapter.onRegistrationState((state) => this.registrationChanged(state)),
      this.adapter.onCallState((call) => this.callChanged(call)),
    );
    if (this.deps.onNetworkBack) this.unsubscribes.push(this.deps.onNetworkBack(() => this.networkBack()));
  }

  getState(): LineStartupState {
    return this.cell.get();
  }

  subscribe(listener: (state: LineStartupState) => void): () => void {
    return this.cell.subscribe(listener);
  }

  dispose(): void {
    this.runCounter += 1;
    this.cancelRetry();
    this.unsubscribes.splice(0).forEach((unsubscribe) => unsubscribe());
  }

  // The signed-in user and workspace changed (null: signed out).
  setSession(session: LineSession | null): void {
    this.session = session;
    this.evaluateKey();
    this.publishOthersCall();
  }

  /** Whose call it is: the owner of the line when the call began (null: no line was started). */
  ownerOf(call: TelephonyCallState): LineOwner | null {
    if (call.status !== "idle" && this.callOwner?.callId === call.callId) return this.callOwner.owner;
    return this.lineOwner();
  }

  /** The caller number the line had when the call began. */
  callerNumberOf(call: TelephonyCallState): string | null {
    if (call.status !== "idle" && this.callOwner?.callId === call.callId) return this.callOwner.callerNumber;
    return this.cell.get().callerNumber;
  }

  // Tears the line down and starts it again; resolves when that run ends. Does nothing during a call.
  async refreshLine(): Promise<void> {
    if (this.callActive) return;
    this.lastKey = undefined;
    await this.run(this.keyOf(this.session));
  }

  retryNow(): Promise<void> {
    this.cancelRetry();
    this.retryCount = 0;
    this.publishRetry();
    return this.refreshLine();
  }

  // A new WebRTC token for the current line; adopts its caller number when it names one.
  async refreshCallerNumber(): Promise<void> {
    const { lineConfig, seatId } = this.cell.get();
    const login = this.adapter.capabilities.webRtcLogin;
    if (!this.session || !lineConfig || !seatId || !login.available) return;
    const counter = ++this.callerCounter;
    try {
      const token = webRtcTokenSchema.parse(await this.deps.api.webrtcToken(seatId));
      if (counter !== this.callerCounter || this.cell.get().seatId !== seatId) return;
      const callerNumber = token.callerNumber?.trim() || null;
      login.configureCredentials({
        loginToken: token.loginToken,
        expiresAt: token.expiresAt ?? null,
        ...(callerNumber ? { callerNumber } : {}),
      });
      if (callerNumber) this.update({ callerNumber });
    } catch (error) {
      this.log.warn("[velmara] webrtc-token refresh failed; keeping the previous caller ID", error);
    }
  }

  // Sets the outbound caller number (null: the line's automatic number) for the seat and session
  // the caller saw; a change of either since makes this a no-op.
  async applyCallerNumber(
    number: string | null,
    expected: { accessToken: string | null; seatId: string | null },
  ): Promise<ApplyCallerNumberResult> {
    const { seatId } = this.cell.get();
    if ((this.session?.accessToken ?? null) !== expected.accessToken || seatId !== expected.seatId) return "applied";
    const login = this.adapter.capabilities.webRtcLogin;
    if (!login.available) return "unsupported";
    const setCallerNumber = (caller: string | null) => login.setCallerNumber(caller);
    const counter = ++this.callerCounter;
    const trimmed = number?.trim() ?? "";
    if (number !== null && trimmed !== "") {
      setCallerNumber(trimmed);
      this.update({ callerNumber: trimmed });
      return "applied";
    }
    if (!this.session?.accessToken || !seatId) {
      setCallerNumber(null);
      this.update({ callerNumber: null });
      return "applied";
    }
    try {
      const token = webRtcTokenSchema.parse(await this.deps.api.webrtcToken(seatId));
      if (counter !== this.callerCounter) return "applied";
      const automatic = token.callerNumber?.trim() || null;
      setCallerNumber(automatic);
      this.update({ callerNumber: automatic });
      return "applied";
    } catch (error) {
      this.log.warn("[velmara] webrtc-token refresh failed; keeping the previous caller ID", error);
      return "deferred";
    }
  }

  private keyOf(session: LineSession | null): string | null {
    return session ? `${session.userId}/${session.workspaceId ?? ""}` : null;
  }

  private lineOwner(): LineOwner | null {
    return this.started ? this.owner : null;
  }

  private evaluateKey(): void {
    const key = this.keyOf(this.session);
    if (key === this.lastKey) return;
    // A switch during a call takes effect when the call has ended. A session that expired leaves its
    // call going; another user who signs in meanwhile ends it first, as a hang-up: the line and the
    // call are not theirs.
    if (this.started && this.callActive) {
      if (key !== null) this.endOthersCall();
      return;
    }
    this.cancelRetry();
    this.retryCount = 0;
    this.publishRetry();
    void this.run(key);
  }

  private async run(key: string | null): Promise<void> {
    const run = ++this.runCounter;
    const current = () => run === this.runCounter;
    this.lastKey = key;
    if (this.started) {
      this.started = false;
      this.update({ callerNumber: null, lineConfig: null, seatId: null, configSource: this.initialSource, loginUnreachable: false });
      this.teardown = this.teardown
        .then(() => this.adapter.unregister())
        .catch((error: unknown) => this.log.warn("[telephony] registration teardown failed", error));
    }
    const session = this.session;
    if (key === null || !session) return;
    this.started = true;
    this.owner = { userId: session.userId, workspaceId: session.workspaceId };
    await this.teardown;
    if (!current()) return;

    const line = this.adapter.capabilities.lineConfig;
    if (!line.available) {
      await this.register(current);
      return;
    }

    try {
      const seats = seatsReplySchema.parse(await this.deps.api.seats());
      if (!current()) return;
      const seat = this.chooseSeat(seats.items, session.userId);
      const lineConfig = lineConfigSchema.parse(await this.deps.api.lineConfig(seat.id));
      if (!current()) return;
      await line.configureLine(lineConfig);
      if (!current()) return;

      let callerNumber: string | null = null;
      let loginUnreachable = false;
      const login = this.adapter.capabilities.webRtcLogin;
      if (login.available) {
        const callerCounter = this.callerCounter;
        try {
          const token = webRtcTokenSchema.parse(await this.deps.api.webrtcToken(seat.id));
          if (!current()) return;
          const keepCaller = callerCounter === this.callerCounter;
          const tokenCaller = token.callerNumber?.trim() || null;
          login.configureCredentials({
            loginToken: token.loginToken,
            expiresAt: token.expiresAt ?? null,
            ...(keepCaller && tokenCaller ? { callerNumber: tokenCaller } : {}),
          });
          callerNumber = keepCaller ? tokenCaller : this.cell.get().callerNumber;
        } catch (error) {
          if (!current()) return;
          this.log.warn("[velmara] webrtc-token unavailable; using env/password fallback if present", error);
          loginUnreachable = serviceUnreachable(error);
        }
      }
      this.update({ configSource: "provisioned", lineConfig, callerNumber, seatId: seat.id, loginUnreachable });
      await this.register(current);
    } catch (error) {
      if (!current()) return;
      if (error instanceof NoLineError || statusOf(error) === 404) {
        this.log.info("[velmara] no phone line for this workspace");
        this.update({ configSource: "no-line" });
      } else {
        this.log.warn("[velmara] per-line config unavailable; using core env fallback", error);
        this.update({ configSource: "unavailable" });
      }
    }
  }

  private chooseSeat(seats: Seat[], userId: string): Seat {
    const fixed = this.deps.buildSeatId ? seats.find((seat) => seat.id === this.deps.buildSeatId) : undefined;
    const seat = fixed ?? seats.find((candidate) => candidate.userId === userId) ?? (seats.length === 1 ? seats[0] : undefined);
    if (!seat) throw new NoLineError(`no seat for user ${userId} (${seats.length} seats found)`);
    return seat;
  }

  private async register(current: () => boolean): Promise<void> {
    if (!current()) return;
    try {
      await this.adapter.register();
    } catch (error) {
      this.log.warn("[telephony] register failed", error);
    }
  }

  private registrationChanged(registration: TelephonyRegistrationState): void {
    if (registration.status === "registering") {
      this.attemptInProgress = true;
    } else {
      this.attemptInProgress = false;
    }
    if (registration.status === "registered") {
      this.retryCount = 0;
      this.cancelRetry();
    }
    this.update({ registration, registrationRetry: this.retryState(registration) });
    if (registration.status === "failed") {
      // The screens say what it means; the transport's own text is kept here.
      this.log.warn("[telephony] line registration failed", registration.message ?? "");
      this.maybeScheduleRetry();
    }
  }

  private endOthersCall(): void {
    this.log.info("[telephony] ending the previous user's call before the next user's line starts");
    this.adapter.hangup().catch((error: unknown) => this.log.warn("[telephony] hangup of the previous user's call failed", error));
  }

  private callChanged(call: TelephonyCallState): void {
    const wasActive = this.callActive;
    this.callActive = isActiveCall(call);
    if (call.status !== "idle" && this.callActive && this.callOwner?.callId !== call.callId) {
      this.callOwner = { callId: call.callId, owner: this.lineOwner(), callerNumber: this.cell.get().callerNumber };
    }
    if (wasActive && !this.callActive) {
      this.evaluateKey();
      this.maybeScheduleRetry();
    }
    this.publishOthersCall();
  }

  private publishOthersCall(): void {
    const owner = this.callOwner?.owner ?? null;
    const othersCall = this.callActive && this.keyOf(owner ? { ...owner, accessToken: "" } : null) !== this.keyOf(this.session);
    if (othersCall !== this.cell.get().othersCall) this.update({ othersCall });
  }

  private maybeScheduleRetry(): void {
    const { registration, configSource } = this.cell.get();
    if (registration.status !== "failed" || !RETRYABLE_SOURCES.has(configSource)) return;
    if (this.callActive || this.attemptInProgress || this.retryTimer !== null) return;
    if (this.retryCount >= RETRY_LIMIT) {
      this.publishRetry();
      return;
    }
    const delay = retryDelayMs(this.retryCount);
    const nextAt = this.clock.now() + delay;
    this.retryTimer = this.clock.setTimeout(() => {
      this.retryTimer = null;
      this.retryCount += 1;
      this.publishRetry();
      void this.refreshLine();
    }, delay);
    this.publishRetry(nextAt);
  }

  // A line that failed tries again at once when the network comes back, rather than waiting out
  // its back-off (up to 30 s); the back-off goes on from where it was if that try fails too. A
  // line that had stopped retrying starts over.
  private networkBack(): void {
    const { registration, configSource } = this.cell.get();
    if (registration.status !== "failed" || !RETRYABLE_SOURCES.has(configSource)) return;
    if (this.callActive || this.attemptInProgress) return;
    this.cancelRetry();
    // It takes the place of the try that was waiting.
    this.retryCount = this.retryCount >= RETRY_LIMIT ? 0 : this.retryCount + 1;
    this.publishRetry();
    void this.refreshLine();
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) this.clock.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private retryState(registration: TelephonyRegistrationState, nextAt: number | null = null): RegistrationRetry {
    return {
      attempt: this.retryCount,
      nextAt: this.retryTimer !== null ? (nextAt ?? this.cell.get().registrationRetry.nextAt) : null,
      exhausted: registration.status === "failed" && this.retryCount >= RETRY_LIMIT && !this.attemptInProgress,
    };
  }

  private publishRetry(nextAt: number | null = null): void {
    this.update({ registrationRetry: this.retryState(this.cell.get().registration, nextAt) });
  }

  private update(patch: Partial<LineStartupState>): void {
    this.cell.set({ ...this.cell.get(), ...patch });
  }
}
