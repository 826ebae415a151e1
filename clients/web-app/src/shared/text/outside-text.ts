// Text from outside the application (a caller's name, a contact, a connected app, a message, the
// server's replies) may carry Unicode's explicit direction controls: embeddings, overrides and
// isolates. Shown as they are, they reverse a name ("Eve" U+202E "live" reads "Eve evil") or the
// application's own sentence around it. They are taken out where outside text comes in, and outside
// text shown inside one of our sentences is isolated from it.

// LRE, RLE, PDF, LRO, RLO (U+202A-U+202E) and LRI, RLI, FSI, PDI (U+2066-U+2069). The implicit marks
// (LRM, RLM, ALM) stay: they order nothing beyond the characters next to them.
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

export function withoutDirectionControls(text: string): string {
  return text.replace(DIRECTION_CONTROLS, "");
}

// A value read from outside (parsed JSON) with the direction controls taken out of every string in
// it, keys included; anything that is not a string, array or plain object stays as it is.
export function cleanOutsideValue(value: unknown): unknown {
  if (typeof value === "string") return withoutDirectionControls(value);
  if (Array.isArray(value)) return value.map(cleanOutsideValue);
  if (value !== null && typeof value === "object" && Object.getPrototypeOf(value) === Object.prototype) {
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) out[withoutDirectionControls(key)] = cleanOutsideValue(item);
    return out;
  }
  return value;
}

// Outside text placed in one of the application's sentences when that sentence is a string (a
// title, a toast, a label): cleaned and wrapped in FSI ... PDI, the characters' own form of <bdi>,
// so a right-to-left name keeps the digits and punctuation after it where they belong. In JSX,
// put the text in a <bdi> element instead.
export function isolated(text: string): string {
  return FIRST_STRONG_ISOLATE + withoutDirectionControls(text) + POP_DIRECTIONAL_ISOLATE;
}

export interface SentencePart {
  text: string;
  // Outside text that isolated() marked.
  outside: boolean;
}

// A sentence string cut into our own words and the outside texts isolated() marked in it. A mark
// left open runs to the end of the sentence.
export function sentenceParts(sentence: string): SentencePart[] {
  const parts: SentencePart[] = [];
  let rest = sentence;
  while (rest !== "") {
    const open = rest.indexOf(FIRST_STRONG_ISOLATE);
    if (open < 0) {
      parts.push({ text: rest, outside: false });
      break;
    }
    if (open > 0) parts.push({ text: rest.slice(0, open), outside: false });
    const close = rest.indexOf(POP_DIRECTIONAL_ISOLATE, open + 1);
    const end = close < 0 ? rest.length : close;
    parts.push({ text: rest.slice(open + 1, end), outside: true });
    rest = close < 0 ? "" : rest.slice(close + 1);
  }
  return parts;
}
