// A request to put a number into the dialler that came from outside the application: a link to
// the /dial page, the desktop program's dial link, or the browser extension's page message.

import { withoutDirectionControls } from "@/shared/text/outside-text";

export type DialIntentSource = "link" | "extension-confirmed" | "extension-page" | "deep-link";
export const DIAL_INTENT_SOURCES: readonly DialIntentSource[] = ["link", "extension-confirmed", "extension-page", "deep-link"];

export interface DialIntent {
  // The number as given: percent-decoded, without a "tel:" prefix, trimmed.
  raw: string;
  source: DialIntentSource;
  // The caller's id for the request, when it has one of at most 64 characters.
  id: string | null;
}

const MAX_ID_LENGTH = 64;

// Percent-decoded up to twice: a tel: link often arrives encoded once more by the page that
// built the link. Decoding stops when it changes nothing or the text is not valid encoding.
export function decodeDialText(text: string): string {
  let value = text;
  for (let round = 0; round < 2; round++) {
    let next: string;
    try {
      next = decodeURIComponent(value);
    } catch {
      break;
    }
    if (next === value) break;
    value = next;
  }
  return stripTel(value);
}

function stripTel(text: string): string {
  return withoutDirectionControls(text).trim().replace(/^tel:(\/\/)?/i, "").trim();
}

export function intentId(id: unknown): string | null {
  return typeof id === "string" && id.length <= MAX_ID_LENGTH ? id : null;
}

// The intent for a number text as it arrived; null when nothing is left of it.
export function buildDialIntent(to: string, id: unknown, source: DialIntentSource): DialIntent | null {
  const raw = decodeDialText(to);
  return raw === "" ? null : { raw, source, id: intentId(id) };
}

// The same intent from its kept raw text, which is decoded already.
export function rebuildDialIntent(raw: string, id: string | null, source: DialIntentSource): DialIntent | null {
  const text = stripTel(raw);
  return text === "" ? null : { raw: text, source, id: intentId(id) };
}

// What makes two intents the same: the caller's id, else the source and the number text.
export function intentKey(intent: DialIntent): string {
  return intent.id !== null ? `id:${intent.id}` : `${intent.source}:${intent.raw}`;
}

// The raw value of a query key, before any decoding (so "+" stays a plus, as in a tel: link).
export function rawQueryValue(search: string, key: string): string | null {
  for (const part of search.replace(/^\?/, "").split("&")) {
    const at = part.indexOf("=");
    const name = at < 0 ? part : part.slice(0, at);
    if (name === key) return at < 0 ? "" : part.slice(at + 1);
  }
  return null;
}
