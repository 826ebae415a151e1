import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useHttpClient } from "../api/http-context";
import { useSessionState, useSessionStore } from "../session/session-context";
import type { RealtimeIdentity } from "./channels";
import type { RealtimeClient } from "./realtime-client";
import { appCommandPayloadSchema, type AppCommand, type Publication } from "@/contracts/api/realtime.schemas";
import { RefreshDispatcher } from "./refresh-dispatcher";
import { isAppCommand, refreshTargets, resubscribeTargets, type RefreshTarget } from "./refresh-map";
import { LiveUpdates } from "./live-updates";

// The client and its WebSocket protocol load with the connection, not with the page.
const loadClient = () => Promise.all([import("./realtime-client"), import("./subscription-token")]);
const RELOAD_DELAY_MS = 10_000;

export type RealtimeEvent = { kind: "refresh"; target: RefreshTarget } | { kind: "app-command"; command: AppCommand };

interface RealtimeContextValue {
  /** Listens to refreshes and app commands; returns the unsubscribe. */
  listen(listener: (event: RealtimeEvent) => void): () => void;
  /** Asks for the supervisor channel while at least one caller wants it. */
  holdSupervisorView(): () => void;
  /** Whether live updates have stopped coming for more than a few seconds. */
  liveUpdates: LiveUpdates;
}

const RealtimeContext = createContext<RealtimeContextValue | null>(null);

export interface RealtimeProviderProps {
  /** The real-time service's WebSocket origin (a build setting). */
  origin: string;
  /** What a refresh target reads again, for the signed-in user and workspace. */
  onRefresh(target: RefreshTarget, identity: RealtimeIdentity): void;
  /** The connection came back after it was lost: what no publication refreshes is read again. */
  onReconnected?(): void;
  /** The connection was lost (often the first sign of an outage of the whole back-end). */
  onConnectionLost?(): void;
  /** A WebSocket class where the platform has none (Node tests). */
  websocket?: unknown;
  now?: () => number;
  /** The connection opens once this settles (the line's start-up comes first). */
  startAfter?: Promise<unknown>;
  children: ReactNode;
}

/** An app command that has not expired yet, or null. */
export function liveAppCommand(publication: Publication, now: number): AppCommand | null {
  const parsed = appCommandPayloadSchema.safeParse(publication.payload);
  if (!parsed.success) {
    console.warn("[realtime] ignored an app command that does not fit", parsed.error.issues);
    return null;
  }
  return Date.parse(parsed.data.expiresAt) > now ? parsed.data : null;
}

// The real-time connection of the signed-in user and workspace, rebuilt when either changes.
export function RealtimeProvider({ origin, onRefresh, onReconnected, onConnectionLost, websocket, now = Date.now, startAfter, children }: RealtimeProviderProps) {
  const http = useHttpClient();
  const sessionStore = useSessionStore();
  const { session } = useSessionState();
  const userId = session?.user.id ?? null;
  const tenantId = session?.user.tenantId ?? null;
  const listeners = useRef(new Set<(event: RealtimeEvent) => void>());
  const client = useRef<RealtimeClient | null>(null);
  const supervisorHolds = useRef(0);
  const [liveUpdates] = useState(() => new LiveUpdates());
  const latest = useRef({ onRefresh, onReconnected, onConnectionLost, now });
  latest.current = { onRefresh, onReconnected, onConnectionLost, now };

  useEffect(() => {
    if (!userId || !tenantId) return;
    const identity = { userId, tenantId };
    const emit = (event: RealtimeEvent) => {
      for (const listener of [...listeners.current]) {
        try {
          listener(event);
        } catch (error) {
          console.warn("[realtime] listener failed", error);
        }
      }
    };
    const dispatcher = new RefreshDispatcher((target) => {
      latest.current.onRefresh(target, identity);
      emit({ kind: "refresh", target });
    });
    let connection: RealtimeClient | null = null;
    let stopped = false;
    let connected = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const open = () =>
      loadClient().then(
        ([{ RealtimeClient }, { requestSubscriptionToken }]) => {
          if (stopped) return;
          connection = new RealtimeClient({
            origin,
            identity,
            accessToken: sessionStore.accessToken,
            refreshAccessToken: (rejected) => http.refreshAccess(rejected),
            subscriptionToken: (channel) => requestSubscriptionToken(http, channel),
            onPublication: (kind, publication) => {
              dispatcher.request(refreshTargets(kind, publication));
              if (isAppCommand(kind, publication)) {
                const command = liveAppCommand(publication, latest.current.now());
                if (command) emit({ kind: "app-command", command });
              }
            },
            onSubscribed: (kind) => dispatcher.request(resubscribeTargets(kind)),
            onReconnected: () => latest.current.onReconnected?.(),
            onState: (state) => {
              liveUpdates.connection(state);
              if (connected && state !== "connected" && !stopped) latest.current.onConnectionLost?.();
              connected = state === "connected";
            },
            warn: (message, detail) => console.warn(message, detail),
            websocket,
          });
          connection.setSupervisorView(supervisorHolds.current > 0);
          liveUpdates.connection("connecting");
          connection.start();
          client.current = connection;
        },
        (error: unknown) => {
          // Only where the page's code comes over a network (a browser after a new release).
          if (stopped) return;
          console.warn("[realtime] the real-time client could not be loaded; trying again", error);
          retry = setTimeout(() => void open(), RELOAD_DELAY_MS);
        },
      );
    void Promise.resolve(startAfter).then(open);
    return () => {
      stopped = true;
      clearTimeout(retry);
      client.current = null;
      connection?.stop();
      dispatcher.stop();
      liveUpdates.stopped();
    };
  }, [userId, tenantId, origin, http, sessionStore, websocket, startAfter, liveUpdates]);

  const value = useMemo<RealtimeContextValue>(
    () => ({
      listen(listener: (event: RealtimeEvent) => void) {
        listeners.current.add(listener);
        return () => {
          listeners.current.delete(listener);
        };
      },
      holdSupervisorView() {
        supervisorHolds.current += 1;
        client.current?.setSupervisorView(true);
        let released = false;
        return () => {
          if (released) return;
          released = true;
          supervisorHolds.current -= 1;
          client.current?.setSupervisorView(supervisorHolds.current > 0);
        };
      },
      liveUpdates,
    }),
    [liveUpdates],
  );

  return <RealtimeContext.Provider value={value}>{children}</RealtimeContext.Provider>;
}

function useRealtimeContext(): RealtimeContextValue {
  const value = useContext(RealtimeContext);
  if (!value) throw new Error("real-time hooks outside the RealtimeProvider");
  return value;
}

/** Calls the listener for every refresh and app command while the component is mounted. */
export function useRealtimeEvents(listener: (event: RealtimeEvent) => void): void {
  const { listen } = useRealtimeContext();
  const latest = useRef(listener);
  latest.current = listener;
  useEffect(() => listen((event) => latest.current(event)), [listen]);
}

/** The live board's supervisor view: the supervisor channel replaces the user channel while mounted. */
export function useSupervisorChannel(active: boolean): void {
  const { holdSupervisorView } = useRealtimeContext();
  useEffect(() => (active ? holdSupervisorView() : undefined), [active, holdSupervisorView]);
}

/** True while live updates have stopped coming for more than a few seconds. */
export function useLiveUpdatesPaused(): boolean {
  const { liveUpdates } = useRealtimeContext();
  return useSyncExternalStore(liveUpdates.subscribe, liveUpdates.isPaused, liveUpdates.isPaused);
}
