import { createContext, useContext, useSyncExternalStore } from "react";
import { Notice } from "@/shared/ui/notice";
import { type DurableStore, memoryStore } from "./durable-store";
import { STORAGE_PROBLEM_TEXTS, StorageHealth } from "./storage-health";

export interface PageStorage {
  durable: DurableStore;
  health: StorageHealth;
}

export const PageStorageContext = createContext<PageStorage>({ durable: memoryStore(), health: new StorageHealth() });

export function usePageStorage(): PageStorage {
  return useContext(PageStorageContext);
}

// The one notice that the page's data is not being saved.
export function StorageNotice() {
  const { health } = usePageStorage();
  const problem = useSyncExternalStore(health.subscribe, health.getProblem);
  return problem ? <Notice tone="error">{STORAGE_PROBLEM_TEXTS[problem]}</Notice> : null;
}
