import { useCallback, useSyncExternalStore } from "react";
import { DEBUG_STORAGE_KEY, readDebugEnabled, writeDebugEnabled } from "./debug-setting";
import { pageLocalStorage } from "@/shared/storage/kept-settings";

const CHANGED_EVENT = "velmara:debug-changed";

const storage = pageLocalStorage;

// A toggle refused by storage lives on in the page.
let pageOnly: boolean | null = null;

function subscribe(listener: () => void): () => void {
  const onStorage = (event: StorageEvent) => {
    if (event.key === DEBUG_STORAGE_KEY) listener();
  };
  window.addEventListener(CHANGED_EVENT, listener);
  window.addEventListener("storage", onStorage);
  return () => {
    window.removeEventListener(CHANGED_EVENT, listener);
    window.removeEventListener("storage", onStorage);
  };
}

function snapshot(): boolean {
  return pageOnly ?? readDebugEnabled(storage());
}

/** The "Debug" toggle of the preview tools, kept in local storage. */
export function useDebugEnabled(): [boolean, (enabled: boolean) => void] {
  const enabled = useSyncExternalStore(subscribe, snapshot, () => false);
  const set = useCallback((next: boolean) => {
    writeDebugEnabled(storage(), next);
    pageOnly = readDebugEnabled(storage()) === next ? null : next;
    window.dispatchEvent(new Event(CHANGED_EVENT));
  }, []);
  return [enabled, set];
}
