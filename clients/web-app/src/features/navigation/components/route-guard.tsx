import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { useAccess } from "@/shared/access/use-access";
import { Spinner } from "@/shared/ui/page";
import { ScreenShown } from "@/shared/start-order/line-answered";
import type { NavEntry } from "../model/registry";
import { routeAccess } from "../model/visibility";
import { NoAccessScreen } from "./placeholders";

export type Guard = Pick<NavEntry, "gate" | "mustBeOn" | "permission">;

// Shows a gated screen only to those its gate and permission let in.
export function RouteGuard({ guard, children }: { guard: Guard; children: ReactNode }) {
  const { plan, permissions } = useAccess();
  if (!plan.ready) return <Spinner label="Loading your workspace…" />;
  const access = routeAccess(guard, { plan: plan.values, permissions });
  if (access === "redirect-phone") return <Navigate to="/phone" replace />;
  return (
    <>
      <ScreenShown />
      {access === "no-access" ? <NoAccessScreen gate={guard.gate} /> : children}
    </>
  );
}
