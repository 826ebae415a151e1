import type { ReactNode } from "react";
import { AddressBoundary } from "./address-boundary";
import { useCallState, useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { PRODUCT_NAME } from "@/shared/brand/config";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import "./app-fault.css";

// What the page shows after a fault in our own code while it drew itself outside any screen (a
// screen's own faults stay in its frame): the fault in a person's words, never its text, and a
// reload. A call goes on meanwhile, and its controls went with the rest of the page: the call can
// be ended here first, since a reload would cut it off.
export function AppFault() {
  const { controller } = useTelephony();
  const inCall = isActiveCall(useCallState().call);
  return (
    <main className="app-fault">
      <Notice tone="error" title="Something went wrong.">
        {inCall
          ? `${PRODUCT_NAME} ran into a problem and can't show this page. Your call goes on: end it here, then reload.`
          : `${PRODUCT_NAME} ran into a problem and can't show this page. Reload to carry on.`}
      </Notice>
      <div className="app-fault__actions">
        {inCall ? (
          <Button variant="danger" onClick={() => void controller.hangup()}>
            End call
          </Button>
        ) : (
          <Button variant="primary" onClick={() => window.location.reload()}>
            Reload
          </Button>
        )}
      </div>
    </main>
  );
}

// Holds everything the routes draw: a fault outside any screen shows AppFault instead of a blank
// page. Going to another address tries the page again.
export function AppFaultBoundary({ children, resetKey }: { children: ReactNode; resetKey: string }) {
  return (
    <AddressBoundary resetKey={resetKey} fallback={() => <AppFault />}>
      {children}
    </AddressBoundary>
  );
}
