import { type QueryClient, queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "../api/http-client";
import { contactKeys } from "./contact-keys";
import { parsePhoneInput } from "./phone-input";
import { type Contact, contactListSchema } from "@/contracts/api/contacts.schemas";

// Who is on the line: the caller's number looked up among the workspace's contacts.

/**
 * The number to look up for a call's remote party, in E.164; null when there is nothing worth
 * asking about (withheld, a SIP name, an emergency or short service number).
 */
export function matchKey(remote: string | null | undefined): string | null {
  if (!remote) return null;
  let text = remote.trim();
  // A SIP address: its user part.
  const sip = /^sips?:([^@;]+)/i.exec(text);
  if (sip) text = decodeURIComponent(sip[1] as string);
  const digits = text.replace(/\D/g, "");
  if (digits.length < 7) return null;
  return parsePhoneInput(text);
}

/**
 * The contact that owns the number among the lookup's answers. A number belongs to one contact;
 * should the answer hold several, the first by name wins so that the choice never flickers.
 */
export function matchContact(key: string, candidates: readonly Contact[]): Contact | null {
  const owners = candidates.filter((c) => c.phoneNumbers.some((n) => n.e164 === key));
  owners.sort((a, b) => a.name.localeCompare(b.name) || (a.id < b.id ? -1 : 1));
  return owners[0] ?? null;
}

export const CONTACT_MATCH_FRESH_MS = 60_000;

// GET /v1/contacts?phone=: the contact that has the number, or null.
export function contactMatchQuery(http: HttpClient, workspaceId: string, key: string) {
  return queryOptions({
    queryKey: contactKeys.number(workspaceId, key),
    queryFn: async ({ signal }) => {
      const list = await http.requestParsed(`/v1/contacts?phone=${encodeURIComponent(key)}&limit=5`, contactListSchema, { signal });
      return matchContact(key, list.items);
    },
    staleTime: CONTACT_MATCH_FRESH_MS,
    retry: 1,
  });
}

// The same lookup outside the screens (the desktop shell's alert of a ringing call), through the
// same cache, so both name the caller alike; null when there is nothing to look up or it failed.
export async function fetchContactMatch(queryClient: QueryClient, http: HttpClient, workspaceId: string, remote: string): Promise<Contact | null> {
  const key = matchKey(remote);
  if (key === null || workspaceId === "") return null;
  try {
    return await queryClient.fetchQuery(contactMatchQuery(http, workspaceId, key));
  } catch {
    return null;
  }
}
