import { useEffect } from "react";
import { Navigate, useSearchParams } from "react-router";
import { useDialIntents } from "@/shared/dial-intents/dial-intents-context";

// /dial?to=…&id=…: the number waits for the Phone screen, which offers the call.
export function DialRoute() {
  const [params] = useSearchParams();
  const dialIntents = useDialIntents();
  const to = params.get("to");
  const id = params.get("id");
  useEffect(() => {
    if (to) dialIntents.offer({ to, id, source: "link" });
  }, [dialIntents, to, id]);
  return <Navigate to="/phone" replace />;
}
