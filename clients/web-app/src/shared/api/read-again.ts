import type { InvalidateQueryFilters, QueryClient } from "@tanstack/react-query";

// Reads the matching queries again after a change elsewhere, without cancelling a read already
// under way. In a long list that read is often the next page the person asked for with "Load more":
// a cancel would drop it, and the list would quietly stay as it was. A query that was being read
// is read again once that read is over, since that read may have begun before the change.
export async function readAgain(queryClient: QueryClient, filters: InvalidateQueryFilters = {}): Promise<void> {
  const underWay = queryClient
    .getQueryCache()
    .findAll(filters)
    .filter((query) => query.state.fetchStatus === "fetching");
  // Waits for the reads under way, whose answers clear the mark this sets.
  await queryClient.invalidateQueries(filters, { cancelRefetch: false });
  await Promise.all(underWay.map((query) => queryClient.invalidateQueries({ queryKey: query.queryKey, exact: true }, { cancelRefetch: false })));
}
