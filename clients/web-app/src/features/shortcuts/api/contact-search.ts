import { queryOptions } from "@tanstack/react-query";
import { z } from "zod";
import type { HttpClient } from "@/shared/api/http-client";

// Only what search shows of a contact; the rest of the reply is left alone.
const contactHitSchema = z.object({
  id: z.string(),
  name: z.string(),
  phoneNumbers: z.array(z.object({ e164: z.string(), label: z.string().nullish() })),
});

const contactSearchSchema = z.object({ items: z.array(contactHitSchema) });

export const CONTACT_SEARCH_LIMIT = 5;

// GET /v1/contacts?q=…: the contacts whose name or number matches the search.
export function contactSearchQuery(http: HttpClient, workspaceId: string, q: string) {
  return queryOptions({
    queryKey: ["contacts", workspaceId, "search", q] as const,
    queryFn: ({ signal }) =>
      http.requestParsed(`/v1/contacts?q=${encodeURIComponent(q)}&limit=${CONTACT_SEARCH_LIMIT}`, contactSearchSchema, { signal }),
    staleTime: 30_000,
  });
}
