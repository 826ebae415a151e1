import { createContext, useContext, useSyncExternalStore } from "react";
import { type PreparedCall, PreparedCallStore } from "./prepared-call";

export const PreparedCallContext = createContext<PreparedCallStore>(new PreparedCallStore());

export function usePreparedCallStore(): PreparedCallStore {
  return useContext(PreparedCallContext);
}

/** The prepared call on offer now, if any. */
export function usePreparedCall(): PreparedCall | null {
  const store = usePreparedCallStore();
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}
