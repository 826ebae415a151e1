// The inline script of index.html reads this key before anything else runs; keep both in step.
export const THEME_STORAGE_KEY = "velmara.web-app.theme";

export type Theme = "light" | "dark";

export function currentTheme(root: HTMLElement = document.documentElement): Theme {
  return root.getAttribute("data-theme") === "dark" ? "dark" : "light";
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

function safeStorage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
