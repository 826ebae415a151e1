import { useQuery } from "@tanstack/react-query";
import { useHttpClient } from "../api/http-context";
import { useSessionState } from "../session/session-context";
import { contactMatchQuery, matchKey } from "./contact-match";
import type { Contact } from "@/contracts/api/contacts.schemas";

export interface ContactMatch {
  /** The contact that has the number; null when none does, while looking, or when the lookup failed. */
  contact: Contact | null;
  /** "none" when there is no number to look up. */
  status: "none" | "looking" | "matched" | "unmatched" | "failed";
}

/**
 * The contact the call's remote number belongs to, looked up while `remote` is given (during a
 * call, on the incoming-call sheet and the call stage). A failed lookup only means no name shown.
 */
export function useContactMatch(remote: string | null | undefined): ContactMatch {
  const http = useHttpClient();
  const { session } = useSessionState();
  const workspaceId = session?.user.tenantId ?? "";
  const key = matchKey(remote);
  const query = useQuery({
    ...contactMatchQuery(http, workspaceId, key ?? ""),
    enabled: key !== null && workspaceId !== "",
  });
  if (key === null || workspaceId === "") return { contact: null, status: "none" };
  if (query.isPending) return { contact: null, status: "looking" };
  if (query.isError) return { contact: null, status: "failed" };
  return query.data ? { contact: query.data, status: "matched" } : { contact: null, status: "unmatched" };
}
