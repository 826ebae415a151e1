// The connection to the real-time service for one signed-in user and workspace: the `centrifuge`
// client authenticated with the access token, one subscription per channel with its own token,
// and every publication checked before the application sees it.
import { Centrifuge, UnauthorizedError, type Subscription } from "centrifuge";
import { cleanOutsideValue } from "../text/outside-text";
import { channelKind, channelName, wantedChannels, type ChannelKind, type RealtimeIdentity } from "./channels";
import { publicationSchema, type Publication } from "@/contracts/api/realtime.schemas";

export const REALTIME_PATH = "/connection/websocket";

export type RealtimeConnectionState = "disconnected" | "connecting" | "connected";

// Reconnecting waits 0.5 s, then doubles with jitter up to this: a service that answers again after
// a long outage is heard within a few seconds.
export const RECONNECT_DELAY_MS = { min: 500, max: 3000 };

/** Thrown by a token source when the user may not have the token: the client stops asking. */
export { UnauthorizedError as RealtimeAccessDenied };

export interface RealtimeClientOptions {
  /** The service's WebSocket origin, e.g. "ws://127.0.0.1:8000". */
  origin: string;
  identity: RealtimeIdentity;
  accessToken(): string | null;
  /** A new access token after the service refused `rejected`, or null when the session is over. */
  refreshAccessToken(rejected: string): Promise<string | null>;
  /** POST /realtime/subscription-token for the channel. */
  subscriptionToken(channel: string): Promise<string>;
  onPublication(kind: ChannelKind, publication: Publication): void;
  /** A channel was subscribed, the first time or again after a reconnect. */
  onSubscribed(kind: ChannelKind): void;
  onState?(state: RealtimeConnectionState): void;
  /** The connection is back after it was lost (not the first connect). */
  onReconnected?(): void;
  warn?(message: string, detail?: unknown): void;
  /** A WebSocket class where the platform has none (Node tests). */
  websocket?: unknown;
  reconnectDelayMs?: { min: number; max: number };
}

export function realtimeEndpoint(origin: string): string {
  return `${origin.replace(/\/+$/, "")}${REALTIME_PATH}`;
}

export class RealtimeClient {
  private readonly centrifuge: Centrifuge;
  private readonly subscriptions = new Map<ChannelKind, Subscription>();
  private supervisorView = false;
  private started = false;
  // The access token last handed to the service: asked for a token again, the client needs a newer one.
  private tokenGiven: string | null = null;
  private connectedBefore = false;

  constructor(private readonly options: RealtimeClientOptions) {
    this.tokenGiven = options.accessToken();
    this.centrifuge = new Centrifuge(realtimeEndpoint(options.origin), {
      token: this.tokenGiven ?? "",
      getToken: () => this.connectionToken(),
      name: "velmara-web",
      ...(options.websocket ? { websocket: options.websocket } : {}),
      minReconnectDelay: (options.reconnectDelayMs ?? RECONNECT_DELAY_MS).min,
      maxReconnectDelay: (options.reconnectDelayMs ?? RECONNECT_DELAY_MS).max,
    });
    this.centrifuge.on("state", (ctx) => this.guard("state", () => options.onState?.(ctx.newState as RealtimeConnectionState)));
    this.centrifuge.on("connected", () =>
      this.guard("connected", () => {
        if (this.connectedBefore) options.onReconnected?.();
        this.connectedBefore = true;
      }),
    );
    this.centrifuge.on("disconnected", (ctx) =>
      this.guard("disconnected", () => {
        if (this.started) options.warn?.("[realtime] disconnected", ctx);
      }),
    );
    this.centrifuge.on("error", (ctx) => this.guard("error", () => options.warn?.("[realtime] connection error", ctx.error)));
  }

  get state(): RealtimeConnectionState {
    return this.centrifuge.state as RealtimeConnectionState;
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    this.syncSubscriptions();
    this.centrifuge.connect();
  }

  stop(): void {
    this.started = false;
    for (const subscription of this.subscriptions.values()) this.centrifuge.removeSubscription(subscription);
    this.subscriptions.clear();
    this.centrifuge.disconnect();
  }

  /** In the live board's supervisor view the supervisor channel takes the user channel's place. */
  setSupervisorView(on: boolean): void {
    if (this.supervisorView === on) return;
    this.supervisorView = on;
    if (this.started) this.syncSubscriptions();
  }

  private syncSubscriptions(): void {
    const wanted = new Set(wantedChannels(this.supervisorView));
    for (const [kind, subscription] of this.subscriptions) {
      if (wanted.has(kind)) continue;
      this.centrifuge.removeSubscription(subscription);
      this.subscriptions.delete(kind);
    }
    for (const kind of wanted) {
      if (!this.subscriptions.has(kind)) this.subscriptions.set(kind, this.subscribe(kind));
    }
  }

  private subscribe(kind: ChannelKind): Subscription {
    const channel = channelName(kind, this.options.identity);
    const subscription = this.centrifuge.newSubscription(channel, {
      getToken: () => this.options.subscriptionToken(channel),
    });
    subscription.on("subscribed", () => this.guard("subscribed", () => this.options.onSubscribed(kind)));
    subscription.on("publication", (ctx) =>
      this.guard("publication", () => {
        const parsed = publicationSchema.safeParse(cleanOutsideValue(ctx.data));
        if (!parsed.success || channelKind(ctx.channel) !== kind) {
          this.options.warn?.("[realtime] ignored a publication that does not fit", { channel, data: ctx.data });
          return;
        }
        this.options.onPublication(kind, parsed.data);
      }),
    );
    subscription.on("unsubscribed", (ctx) =>
      this.guard("unsubscribed", () => {
        if (this.started && ctx.code !== 0) this.options.warn?.(`[realtime] ${channel} refused`, ctx);
      }),
    );
    subscription.on("error", (ctx) => this.guard("error", () => this.options.warn?.(`[realtime] ${channel} error`, ctx.error)));
    subscription.subscribe();
    return subscription;
  }

  private async connectionToken(): Promise<string> {
    const current = this.options.accessToken();
    if (!current) throw new UnauthorizedError("signed out");
    if (current !== this.tokenGiven) {
      this.tokenGiven = current;
      return current;
    }
    const fresh = await this.options.refreshAccessToken(current);
    if (!fresh) throw new UnauthorizedError("session ended");
    this.tokenGiven = fresh;
    return fresh;
  }

  // The client stops for good when an event handler throws: a fault in the application's
  // reaction to one event must not end the connection.
  private guard(event: string, run: () => void): void {
    try {
      run();
    } catch (error) {
      this.options.warn?.(`[realtime] ${event} handler failed`, error);
    }
  }
}
