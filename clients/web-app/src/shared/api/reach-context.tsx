import { createContext, useContext, useSyncExternalStore } from "react";
import { BackendReach } from "./reachability";

export const BackendReachContext = createContext<BackendReach>(new BackendReach());

/** True while the back-end does not answer. */
export function useBackendUnreachable(): boolean {
  const reach = useContext(BackendReachContext);
  return useSyncExternalStore(reach.subscribe, reach.isUnreachable, reach.isUnreachable);
}
