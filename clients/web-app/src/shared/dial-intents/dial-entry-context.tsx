import { createContext, useContext, useSyncExternalStore } from "react";
import { DialEntry, type DialEntryState } from "./dial-entry";

export const DialEntryContext = createContext<DialEntry>(new DialEntry());

export function useDialEntry(): DialEntry {
  return useContext(DialEntryContext);
}

export function useDialEntryState(): DialEntryState {
  const entry = useDialEntry();
  return useSyncExternalStore(entry.subscribe, entry.getState, entry.getState);
}
