import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { useHttpClient } from "../api/http-context";
import { useSessionState } from "../session/session-context";
import { featuresQuery } from "./features-query";
import { type Permissions, permissionsFor } from "@/contracts/access/permissions";
import { type FeaturesStatus, type Plan, derivePlan } from "./plan";

export interface Access {
  plan: Plan;
  permissions: Permissions;
}

// The signed-in user's plan and permissions.
export function useAccess(): Access {
  const http = useHttpClient();
  const { session } = useSessionState();
  const user = session?.user ?? null;
  const query = useQuery({
    ...featuresQuery(http, user?.tenantId ?? "", user?.id ?? ""),
    enabled: user !== null,
  });
  const kind = !user ? "no-session" : query.isPending ? "loading" : query.isError ? "failed" : "loaded";
  const features = query.data?.features;
  const plan = useMemo(() => {
    const status: FeaturesStatus =
      kind === "loaded" && features ? { kind, features } : { kind: kind === "loaded" ? "loading" : kind };
    return derivePlan(status);
  }, [kind, features]);
  const roles = user?.roles ?? null;
  const permissions = useMemo(() => permissionsFor(roles), [roles]);
  return { plan, permissions };
}
