import { type ReactNode, createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useAccess } from "@/shared/access/use-access";
import type { HttpClient } from "@/shared/api/http-client";
import { useHttpClient } from "@/shared/api/http-context";
import { useWrapUpGate } from "@/shared/callcenter/wrap-up-gate";
import { useRealtimeEvents } from "@/shared/realtime/realtime-provider";
import { useSessionState, useSessionStore } from "@/shared/session/session-context";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { useLineAnswered } from "@/shared/start-order/line-answered";
import type * as WatcherCode from "../model/wrap-up-watcher";
import type { WrapUpWatcher, WrapUpWatchState } from "../model/wrap-up-watcher";
import type { WrapUpObligation } from "@/contracts/api/callcenter.schemas";

// The obligations' reading (and the call-centre shapes it checks against) comes with the first
// reading, which is after the line has answered. A sign-out while it came asks nothing without
// the session.
async function readObligations(http: HttpClient, signedIn: () => boolean): Promise<WrapUpObligation[]> {
  const { readMyObligations } = await import("../api/wrap-ups");
  if (!signedIn()) throw new Error("signed out");
  return readMyObligations(http);
}

const EMPTY: WrapUpWatchState = { obligations: [], open: [], notice: null, loaded: false };
const WrapUpContext = createContext<WrapUpWatcher | null>(null);

// Enforced wrap-ups of the signed-in user: followed while the workspace enforces them, and
// holding the next call (the dialler's refusal) while one is open.
export function WrapUpProvider({ children }: { children: ReactNode }) {
  const http = useHttpClient();
  const gate = useWrapUpGate();
  const { session } = useSessionState();
  const sessions = useSessionStore();
  const { plan } = useAccess();
  const { adapter } = useTelephony();
  // Followed from when the line has answered: no call is placed or taken before.
  const lineAnswered = useLineAnswered();
  const enforced = lineAnswered && plan.ready && plan.values.callcenter === true && plan.values.callcenterWrapupEnforced === true;
  const identity = session ? `${session.user.tenantId}/${session.user.id}` : null;
  // The watcher's code comes once the workspace is seen to enforce wrap-ups, after the line has
  // answered: most workspaces never need it, and the start carries only what the line needs.
  const [watcherCode, setWatcherCode] = useState<typeof WatcherCode | null>(null);
  useEffect(() => {
    if (!enforced || watcherCode) return;
    let live = true;
    import("../model/wrap-up-watcher").then(
      (code) => live && setWatcherCode(code),
      (error: unknown) => console.warn("[wrap-ups] the wrap-up watcher could not be loaded", error),
    );
    return () => {
      live = false;
    };
  }, [enforced, watcherCode]);
  const watcher = useMemo(() => {
    if (!enforced || !identity || !watcherCode) return null;
    // One watcher per signed-in user (identity), reading only while that user is signed in.
    const signedIn = () => {
      const now = sessions.getState().session;
      return Boolean(now) && `${now?.user.tenantId}/${now?.user.id}` === identity;
    };
    return new watcherCode.WrapUpWatcher({ read: () => readObligations(http, signedIn) });
  }, [enforced, identity, http, sessions, watcherCode]);

  useEffect(() => {
    if (!watcher) {
      gate.set(false);
      return;
    }
    const stopGate = watcher.subscribe((state) => gate.set(state.open.length > 0));
    let ended: string | null = null;
    const stopCalls = adapter.onCallState((call) => {
      if (call.status === "ended" && call.callId !== ended) {
        ended = call.callId;
        watcher.callEnded();
      }
    });
    watcher.start();
    return () => {
      stopCalls();
      stopGate();
      watcher.stop();
      gate.set(false);
    };
  }, [watcher, gate, adapter]);

  useRealtimeEvents((event) => {
    if (event.kind === "refresh" && event.target === "wrap-ups") watcher?.refresh();
  });
  return <WrapUpContext.Provider value={watcher}>{children}</WrapUpContext.Provider>;
}

export function useWrapUps(): { watcher: WrapUpWatcher | null; state: WrapUpWatchState } {
  const watcher = useContext(WrapUpContext);
  const state = useSyncExternalStore(
    (onChange) => (watcher ? watcher.subscribe(() => onChange()) : () => undefined),
    () => watcher?.getState() ?? EMPTY,
    () => EMPTY,
  );
  return { watcher, state };
}
