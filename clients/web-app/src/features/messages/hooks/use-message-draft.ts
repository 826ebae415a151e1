import { useCallback, useState } from "react";
import { useIdentity } from "@/shared/session/use-identity";
import { type DraftStorage, readDraft, writeDraft } from "../model/drafts";

function sessionStorageOrNull(): DraftStorage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/** The unsent text of one conversation, kept for the signed-in user across a forced sign-out. */
export function useMessageDraft(conversation: string): [string, (text: string) => void] {
  const { userId, workspaceId } = useIdentity();
  const key = `${workspaceId}/${conversation}`;
  const [text, setText] = useState(() => readDraft(sessionStorageOrNull(), userId, key));
  const change = useCallback(
    (next: string) => {
      setText(next);
      if (userId) writeDraft(sessionStorageOrNull(), userId, key, next);
    },
    [key, userId],
  );
  return [text, change];
}
