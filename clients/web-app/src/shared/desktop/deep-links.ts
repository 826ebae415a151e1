import { DESKTOP_EVENTS, HOST_OPERATIONS } from "@/contracts/desktop-bridge/names";
import { errorText, invoke, listen } from "./bridge";

// Set once per window: a reload must not take the launch link again.
export const LAUNCH_LINK_TAKEN_KEY = "velmara.web-app.desktop-launch-link-taken.v1";

// The number of a dial link as it stands in the URL (decoding it is the dial intent's job), and its
// optional id.
export interface DesktopDialLink {
  to: string;
  id: string | null;
}

// The raw value of a query key, before any decoding (so "+" stays a plus, as in a tel: link).
function rawQueryValue(search: string, key: string): string | null {
  for (const part of search.replace(/^\?/, "").split("&")) {
    const at = part.indexOf("=");
    if ((at < 0 ? part : part.slice(0, at)) === key) return at < 0 ? "" : part.slice(at + 1);
  }
  return null;
}

// A dial link: "velmara:" or "velmara-staging:", host and path "dial" (slashes aside), query `to`.
export function parseDialLink(text: string): DesktopDialLink | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "velmara:" && url.protocol !== "velmara-staging:") return null;
  const place = `${url.host}${url.pathname}`.replace(/^\/+|\/+$/g, "");
  if (place !== "dial") return null;
  const to = rawQueryValue(url.search, "to");
  if (to === null) return null;
  return { to, id: url.searchParams.get("id") };
}

// The last URL of the list that is a dial link, if any.
export function dialIntentFrom(urls: unknown): DesktopDialLink | null {
  if (!Array.isArray(urls)) return null;
  for (let i = urls.length - 1; i >= 0; i--) {
    const url: unknown = urls[i];
    if (typeof url !== "string") continue;
    const intent = parseDialLink(url);
    if (intent) return intent;
  }
  return null;
}

// Before the first render, in the desktop program: listen for new links, then take the links the
// program was launched with, once per window.
export async function startDesktopDeepLinks(
  onIntent: (link: DesktopDialLink) => void,
  win: Window = window,
  log: Pick<Console, "warn"> = console,
): Promise<void> {
  const handle = (urls: unknown) => {
    const intent = dialIntentFrom(urls);
    if (intent) onIntent(intent);
  };
  try {
    await listen<unknown>(DESKTOP_EVENTS.deepLinkNewUrl, handle, win);
    if (win.sessionStorage.getItem(LAUNCH_LINK_TAKEN_KEY) !== null) return;
    win.sessionStorage.setItem(LAUNCH_LINK_TAKEN_KEY, "1");
    handle(await invoke<unknown>(HOST_OPERATIONS.deepLinkGetCurrent, {}, win));
  } catch (error) {
    log.warn("[dial] desktop deep links unavailable", errorText(error));
  }
}
