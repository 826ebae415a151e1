// Unsent message texts, one per conversation, kept in the page's session storage for the user who
// typed them: a forced sign-out (an expired session, a back-end that forgot it) and the same
// user's sign-in find them again. Another user never sees them, and a sign-out by choice drops them.
import { z } from "zod/mini";

export const DRAFTS_KEY = "velmara.message-drafts.v1";

export type DraftStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

const draftsSchema = z.object({ userId: z.string(), texts: z.record(z.string(), z.string()) });
type Drafts = z.infer<typeof draftsSchema>;

function read(storage: DraftStorage | null): Drafts | null {
  try {
    const text = storage?.getItem(DRAFTS_KEY);
    if (!text) return null;
    const parsed = draftsSchema.safeParse(JSON.parse(text));
    return parsed.success ? parsed.data : null;
  } catch {
    return null;
  }
}

export function readDraft(storage: DraftStorage | null, userId: string, conversation: string): string {
  const drafts = read(storage);
  return drafts?.userId === userId ? (drafts.texts[conversation] ?? "") : "";
}

/** Keeps the text (an empty one removes the draft); another user's drafts go. */
export function writeDraft(storage: DraftStorage | null, userId: string, conversation: string, text: string): void {
  const current = read(storage);
  const texts = current?.userId === userId ? { ...current.texts } : {};
  if (text === "") delete texts[conversation];
  else texts[conversation] = text;
  try {
    if (Object.keys(texts).length === 0) storage?.removeItem(DRAFTS_KEY);
    else storage?.setItem(DRAFTS_KEY, JSON.stringify({ userId, texts }));
  } catch {
    // Storage refused: the draft lives in the text box only.
  }
}

export function dropDrafts(storage: DraftStorage | null): void {
  try {
    storage?.removeItem(DRAFTS_KEY);
  } catch {
    // Nothing stored, or storage refused.
  }
}
