import { type ReactNode, createContext, useContext, useEffect, useMemo, useSyncExternalStore } from "react";
import { useAccess } from "@/shared/access/use-access";
import type { HttpClient } from "@/shared/api/http-client";
import { useHttpClient } from "@/shared/api/http-context";
import { useWrapUpGate } from "@/shared/callcenter/wrap-up-gate";
import { useRealtimeEvents } from "@/shared/realtime/realtime-provider";
import { useSessionState } from "@/shared/session/session-context";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { useLineAnswered } from "@/shared/start-order/line-answered";
import { WrapUpWatcher, type WrapUpWatchState } from "../model/wrap-up-watcher";

// The obligations' reading (and the call-centre shapes it checks against) comes with the first
// reading, which is after the line has answered.
const readObligations = (http: HttpClient) => import("../api/wrap-ups").then((m) => m.readMyObligations(http));

const EMPTY: WrapUpWatchState = { obligations: [], open: [], notice: null, loaded: false };
const WrapUpContext = createContext<WrapUpWatcher | null>(null);

// Enforced wrap-ups of the signed-in user: followed while the workspace enforces them, and
// holding the next call (the dialler's refusal) while one is open.
export function WrapUpProvider({ children }: { children: ReactNode }) {
  const http = useHttpClient();
  const gate = useWrapUpGate();
  const { session } = useSessionState();
  const { plan } = useAccess();
  const { adapter } = useTelephony();
  // Followed from when the line has answered: no call is placed or taken before.
  const lineAnswered = useLineAnswered();
  const enforced = lineAnswered && plan.ready && plan.values.callcenter === true && plan.values.callcenterWrapupEnforced === true;
  const identity = session ? `${session.user.tenantId}/${session.user.id}` : null;
  const watcher = useMemo(() => (enforced && identity ? new WrapUpWatcher({ read: () => readObligations(http) }) : null), [enforced, identity, http]);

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
