import { z } from "zod/mini";
import { type DialIntent, type DialIntentSource, buildDialIntent } from "./dial-intent";

// The browser extension posts its requests into the page as window messages; the page answers
// each one it took with an acknowledgement.

export const DIAL_MESSAGE = "velmara:dial";
export const DIAL_ACK = "velmara:dial-ack";

const dialMessageSchema = z.object({
  type: z.literal(DIAL_MESSAGE),
  to: z.string(),
  id: z.optional(z.string()),
  origin: z.optional(z.unknown()),
});

// Only the extension's popup and its menu on a selection are the user's own confirmed choice. The
// desktop program hosts no extension, so there anything claiming to be one is a page.
export function messageSource(origin: unknown, desktopShell: boolean): DialIntentSource {
  if (desktopShell) return "extension-page";
  return origin === "popup" || origin === "menu-selection" ? "extension-confirmed" : "extension-page";
}

export function dialIntentFromMessage(data: unknown, desktopShell: boolean): { intent: DialIntent | null; ackId: string | null } | null {
  const parsed = dialMessageSchema.safeParse(data);
  if (!parsed.success) return null;
  const message = parsed.data;
  return { intent: buildDialIntent(message.to, message.id, messageSource(message.origin, desktopShell)), ackId: message.id ?? null };
}

// Listens for the extension's messages: only from this very window and this origin (never a
// frame's). Returns the function that stops listening.
export function installExtensionBridge(win: Window, desktopShell: boolean, queue: (intent: DialIntent) => void): () => void {
  const onMessage = (event: MessageEvent<unknown>) => {
    if (event.source !== win || event.origin !== win.location.origin) return;
    const message = dialIntentFromMessage(event.data, desktopShell);
    if (!message?.intent) return;
    queue(message.intent);
    win.postMessage({ type: DIAL_ACK, id: message.ackId }, "/");
  };
  win.addEventListener("message", onMessage);
  return () => win.removeEventListener("message", onMessage);
}
