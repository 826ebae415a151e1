import { useQuery } from "@tanstack/react-query";
import { useEffect, useMemo } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { recentCallsQuery } from "@/shared/calls/call-sessions";
import { useSessionState } from "@/shared/session/session-context";
import { mergeRecents, type RecentCall } from "../model/recents-merge";
import { useLocalRecents } from "./use-local-recents";

export interface RecentCallsState {
  calls: RecentCall[];
  loading: boolean;
  error: unknown;
}

// The recent-calls list: the back-end's calls and this device's newer ones.
export function useRecentCalls(): RecentCallsState {
  const http = useHttpClient();
  const { session } = useSessionState();
  const workspaceId = session?.user.tenantId ?? "";
  const userId = session?.user.id ?? "";
  const query = useQuery({ ...recentCallsQuery(http, workspaceId, userId), enabled: session !== null });
  const [local, replaceLocal] = useLocalRecents(workspaceId, userId);
  const server = query.data?.items;
  const merged = useMemo(() => mergeRecents(server ?? [], local), [server, local]);

  // The calls the back-end has now leave the local list.
  useEffect(() => {
    if (server && merged.local.length !== local.length) replaceLocal(merged.local);
  }, [server, merged.local, local.length, replaceLocal]);

  return { calls: merged.shown, loading: query.isPending && session !== null, error: query.error };
}
