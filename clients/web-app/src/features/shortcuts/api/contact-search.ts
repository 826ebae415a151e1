import { queryOptions } from "@tanstack/react-query";
import type { HttpClient } from "@/shared/api/http-client";
import { contactKeys } from "@/shared/contacts/contact-keys";
import { contactListSchema } from "@/contracts/api/contacts.schemas";

export const CONTACT_SEARCH_LIMIT = 5;

// GET /v1/contacts?q=…: the contacts whose name or number matches the search. Under the contacts'
// keys, so that a change to a contact refreshes the search too.
export function contactSearchQuery(http: HttpClient, workspaceId: string, q: string) {
  return queryOptions({
    queryKey: contactKeys.search(workspaceId, q),
    queryFn: ({ signal }) =>
      http.requestParsed(`/v1/contacts?q=${encodeURIComponent(q)}&limit=${CONTACT_SEARCH_LIMIT}`, contactListSchema, { signal }),
    staleTime: 30_000,
  });
}
