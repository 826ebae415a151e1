// A sign-in started on the consent page of a connected app comes back to it afterwards.
export const RETURN_TO_KEY = "velmara.web-app.auth-return-to.v1";

type SessionStorageLike = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function rememberReturnTo(location: Pick<Location, "pathname" | "search" | "hash">, storage: SessionStorageLike | null): void {
  if (location.pathname !== "/connect") return;
  try {
    storage?.setItem(RETURN_TO_KEY, `${location.pathname}${location.search}${location.hash}`);
  } catch {
    // Storage refused: the user lands on the default page.
  }
}

// The stored path, taken once; only a same-origin "/connect" path counts.
export function takeReturnTo(storage: SessionStorageLike | null, origin: string): string | null {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(RETURN_TO_KEY) ?? null;
    storage?.removeItem(RETURN_TO_KEY);
  } catch {
    return null;
  }
  if (!stored || !stored.startsWith("/") || stored.startsWith("//")) return null;
  try {
    const url = new URL(stored, origin);
    if (url.origin !== origin || url.pathname !== "/connect") return null;
    return `${url.pathname}${url.search}${url.hash}`;
  } catch {
    return null;
  }
}
