import { MESSAGE_MAX_LENGTH } from "@/contracts/api/messages.schemas";

// The composer's rules, apart from the screen.

/** The text sent: the typed text with the signature under it, when one is set. */
export function outgoingBody(text: string, signature: string | null): string {
  const body = text.trim();
  const sign = signature?.trim();
  return sign ? `${body}\n${sign}` : body;
}

export type SendKey = "send" | "newline" | "none";

/** What a key press in the composer does: Enter sends (or Ctrl/Cmd+Enter, when Enter makes new lines). */
export function sendKey(event: { key: string; shiftKey: boolean; ctrlKey: boolean; metaKey: boolean; isComposing?: boolean }, enterToSend: boolean): SendKey {
  if (event.key !== "Enter" || event.isComposing) return "none";
  if (event.ctrlKey || event.metaKey) return "send";
  if (event.shiftKey) return "newline";
  return enterToSend ? "send" : "newline";
}

/** Characters left, or null while far from the limit. */
export function charactersLeft(body: string): number | null {
  const left = MESSAGE_MAX_LENGTH - body.length;
  return left <= 160 ? left : null;
}

/** An example signature in the signed-in user's own name; none without a name. */
export function signaturePlaceholder(userName: string): string | undefined {
  const name = userName.trim();
  return name ? `— ${name}` : undefined;
}
