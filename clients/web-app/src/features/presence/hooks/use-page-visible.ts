import { useSyncExternalStore } from "react";

function subscribe(listener: () => void): () => void {
  document.addEventListener("visibilitychange", listener);
  return () => document.removeEventListener("visibilitychange", listener);
}

const visible = () => document.visibilityState === "visible";

export function usePageVisible(): boolean {
  return useSyncExternalStore(subscribe, visible, visible);
}
