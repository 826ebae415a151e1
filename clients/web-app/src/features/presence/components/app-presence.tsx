import { useEffect, useRef, useState } from "react";
import { useLocation } from "react-router";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { useBackendUnreachable } from "@/shared/api/reach-context";
import { useSessionState } from "@/shared/session/session-context";
import { Notice } from "@/shared/ui/notice";
import { deleteAppPresence, putAppPresence } from "../api/presence";
import { usePageVisible } from "../hooks/use-page-visible";
import { PresenceHeartbeat, type PresenceInputs } from "../model/presence-heartbeat";
import "./app-presence.css";

export interface AppPresenceProps {
  /** A random id for this start of the application. */
  clientInstanceId: string;
  surface: "desktop" | "web";
  /** The navigation entry of a path. */
  viewIdFor(pathname: string): string;
}

// Tells the back-end the application is open while someone is signed in, and says so when it
// cannot.
export function AppPresence({ clientInstanceId, surface, viewIdFor }: AppPresenceProps) {
  const http = useHttpClient();
  const { session } = useSessionState();
  const { plan } = useAccess();
  const { pathname } = useLocation();
  const visible = usePageVisible();
  const [problem, setProblem] = useState<string | null>(null);
  // While the back-end does not answer at all, its own banner says so: one banner, not two.
  const unreachable = useBackendUnreachable();
  const heartbeat = useRef<PresenceHeartbeat | null>(null);
  const inputs: PresenceInputs = {
    pathname,
    viewId: viewIdFor(pathname),
    accessToken: session?.accessToken ?? "",
    visible,
    callcenter: plan.values.callcenter === true,
  };
  const latest = useRef(inputs);
  latest.current = inputs;
  const signedIn = session !== null;

  useEffect(() => {
    if (!signedIn) return;
    const current = new PresenceHeartbeat({
      clientInstanceId,
      surface,
      put: (body) => putAppPresence(http, body),
      remove: (id) => deleteAppPresence(http, id, latest.current.accessToken),
      onProblem: setProblem,
    });
    const onPageHide = () => current.pageHidden();
    window.addEventListener("pagehide", onPageHide);
    heartbeat.current = current;
    current.update(latest.current);
    return () => {
      window.removeEventListener("pagehide", onPageHide);
      current.stop();
      heartbeat.current = null;
      setProblem(null);
    };
  }, [http, clientInstanceId, surface, signedIn]);

  useEffect(() => {
    heartbeat.current?.update(latest.current);
  }, [inputs.pathname, inputs.viewId, inputs.accessToken, inputs.visible, inputs.callcenter]);

  if (!problem || unreachable) return null;
  return (
    <div className="app-presence-problem">
      <Notice tone="error">{problem}</Notice>
    </div>
  );
}
