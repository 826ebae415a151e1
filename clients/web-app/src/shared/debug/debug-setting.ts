// The "Debug" toggle of the preview tools, kept in local storage. The debug line and the call
// diagnostics' switch show only while it is on.

export const DEBUG_STORAGE_KEY = "velmara.web-app.debug";

/** Whether the debug toggle is on; storage that cannot be read counts as off. */
export function readDebugEnabled(storage: Pick<Storage, "getItem"> | null): boolean {
  try {
    const value = storage?.getItem(DEBUG_STORAGE_KEY);
    return value === "1" || value === "true";
  } catch {
    return false;
  }
}

export function writeDebugEnabled(storage: Pick<Storage, "setItem" | "removeItem"> | null, enabled: boolean): void {
  try {
    if (enabled) storage?.setItem(DEBUG_STORAGE_KEY, "1");
    else storage?.removeItem(DEBUG_STORAGE_KEY);
  } catch {
    // A storage that refuses writes keeps the toggle for this page only.
  }
}
