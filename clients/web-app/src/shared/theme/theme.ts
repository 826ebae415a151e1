import type { DurableStore } from "@/shared/storage/durable-store";

// The inline script of index.html reads this key before anything else runs; keep both in step.
export const THEME_STORAGE_KEY = "velmara.web-app.theme";
// The theme's copy in the durable store. A run that could not open the web engine's local storage
// at its start (a full disk) keeps local storage in memory to its end, and the engine drops the
// file it could not open: the durable copy is the one that reaches the disk once space returns, and
// it wins at the next start.
export const THEME_DURABLE_KEY = "velmara:theme";

export type Theme = "light" | "dark";

export function currentTheme(root: HTMLElement = document.documentElement): Theme {
  return root.getAttribute("data-theme") === "dark" ? "dark" : "light";
}

/** Calls `listener` whenever the page's theme changes. */
export function subscribeTheme(listener: () => void, root: HTMLElement = document.documentElement): () => void {
  const observer = new MutationObserver(listener);
  observer.observe(root, { attributes: true, attributeFilter: ["data-theme"] });
  return () => observer.disconnect();
}

// Applies a theme now and keeps it for the next start.
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement, storage: Pick<Storage, "setItem"> | null = safeStorage()): void {
  root.setAttribute("data-theme", theme);
  try {
    storage?.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage refused: the theme holds for this page.
  }
}

/** Writes the theme to the durable store; a write the disk refused is the storage check's to notice. */
export function keepTheme(durable: DurableStore, theme: Theme): Promise<void> {
  return durable.put(THEME_DURABLE_KEY, theme).catch(() => undefined);
}

/** Applies the theme the durable store holds, when it holds one other than the page's. */
export async function restoreTheme(
  durable: DurableStore,
  root: HTMLElement = document.documentElement,
  storage: Pick<Storage, "setItem"> | null = safeStorage(),
): Promise<void> {
  let kept: string | undefined;
  try {
    kept = (await durable.entries(THEME_DURABLE_KEY)).find(([key]) => key === THEME_DURABLE_KEY)?.[1];
  } catch {
    return;
  }
  if ((kept === "light" || kept === "dark") && kept !== currentTheme(root)) applyTheme(kept, root, storage);
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
