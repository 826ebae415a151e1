import { useCallback, useMemo, useSyncExternalStore } from "react";
import { readLocalRecents, writeLocalRecents, localRecentsKey, withLocalRecent, type LocalRecent } from "../model/local-recents";

// Tells the page's readers that a local list changed (storage events only reach other pages).
const CHANGED_EVENT = "velmara:local-recents-changed";

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function subscribe(listener: () => void): () => void {
  window.addEventListener(CHANGED_EVENT, listener);
  window.addEventListener("storage", listener);
  return () => {
    window.removeEventListener(CHANGED_EVENT, listener);
    window.removeEventListener("storage", listener);
  };
}

function write(key: string, entries: readonly LocalRecent[]): void {
  const store = storage();
  if (!store) return;
  try {
    writeLocalRecents(store, key, entries);
  } catch (error) {
    console.warn("[recents] could not keep the local recent calls", error);
    return;
  }
  window.dispatchEvent(new Event(CHANGED_EVENT));
}

/** Adds an ended call to the user's local list. */
export function addLocalRecent(workspaceId: string, userId: string, entry: LocalRecent): void {
  const key = localRecentsKey(workspaceId, userId);
  const store = storage();
  write(key, withLocalRecent(store ? readLocalRecents(store, key) : [], entry));
}

/** The user's local list, and a way to replace it. */
export function useLocalRecents(workspaceId: string, userId: string): [LocalRecent[], (entries: readonly LocalRecent[]) => void] {
  const key = localRecentsKey(workspaceId, userId);
  const text = useSyncExternalStore(
    subscribe,
    () => storage()?.getItem(key) ?? null,
    () => null,
  );
  const entries = useMemo(() => {
    const store = storage();
    return text !== null && store ? readLocalRecents(store, key) : [];
    // The text is what changes; reading goes through the schema once per change.
  }, [key, text]);
  const replace = useCallback((next: readonly LocalRecent[]) => write(key, next), [key]);
  return [entries, replace];
}
