// Whether a confirmed request from the browser extension may place its call by itself: per user,
// off unless the user switched it on.

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

export function autoCallKey(userId: string): string {
  return `velmara.web-app.call-from-links.${userId}.v1`;
}

export function readAutoCall(storage: Storage | null, userId: string): boolean {
  try {
    return storage?.getItem(autoCallKey(userId)) === "true";
  } catch {
    return false;
  }
}

export function writeAutoCall(storage: Storage | null, userId: string, on: boolean): boolean {
  try {
    storage?.setItem(autoCallKey(userId), on ? "true" : "false");
    return storage !== null;
  } catch {
    return false;
  }
}
