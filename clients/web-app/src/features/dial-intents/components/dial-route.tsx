import { useEffect } from "react";
import { Navigate, useLocation } from "react-router";
import { useSessionState } from "@/shared/session/session-context";
import { createDialIntake } from "../model/intake";
import { dialLinkFromAddress } from "../model/page-link";

// /dial?to=…&id=… reached inside the running application (a page address is read at start): the
// number is parked like any link's, and the Phone screen takes it.
export function DialRoute() {
  const { pathname, search } = useLocation();
  const { session } = useSessionState();
  const userId = session?.user.id ?? null;
  useEffect(() => {
    const link = dialLinkFromAddress(pathname, search);
    if (link) createDialIntake(window, () => userId).queueText(link.to, link.id, "link");
  }, [pathname, search, userId]);
  return <Navigate to="/phone" replace />;
}
