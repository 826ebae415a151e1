import { type QueryKey, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { useRealtimeEvents } from "../realtime/realtime-provider";
import { LiveRefreshScheduler, isStale } from "./live-refresh";
import { useNow } from "@/shared/time/use-now";

export interface LiveQueryOptions<T> {
  queryKey: QueryKey;
  queryFn: (context: { signal: AbortSignal }) => Promise<T>;
}

// Data that the live refresh rules read (the live board, the Queue screen): the query cache
// holds it; the scheduler decides when it is read; hints come from the real-time service.
export function useLiveQuery<T>(options: LiveQueryOptions<T>, enabled: boolean) {
  const queryClient = useQueryClient();
  const query = useQuery({ queryKey: options.queryKey, queryFn: options.queryFn, enabled: false, staleTime: Infinity });
  const scheduler = useRef<LiveRefreshScheduler | null>(null);
  const latest = useRef(options);
  latest.current = options;
  const keyText = JSON.stringify(options.queryKey);

  useEffect(() => {
    if (!enabled) return;
    const read = () => queryClient.fetchQuery({ queryKey: latest.current.queryKey, queryFn: latest.current.queryFn, staleTime: 0 });
    const current = new LiveRefreshScheduler(read);
    scheduler.current = current;
    const onVisibility = () => current.setVisible(document.visibilityState === "visible");
    const onFocus = () => current.focused();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    current.start(document.visibilityState === "visible");
    return () => {
      current.stop();
      if (scheduler.current === current) scheduler.current = null;
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
    };
  }, [enabled, keyText, queryClient]);

  useRealtimeEvents((event) => {
    if (event.kind === "refresh" && event.target === "live-board") scheduler.current?.hint();
  });

  const now = useNow(1000, enabled);
  const readAt = query.dataUpdatedAt > 0 ? query.dataUpdatedAt : null;
  return { query, readAt, stale: query.data !== undefined && isStale(readAt, now), now, refresh: () => scheduler.current?.request() };
}
