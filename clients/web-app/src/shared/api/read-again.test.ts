import { InfiniteQueryObserver, QueryClient, QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { readAgain } from "./read-again";

// A back-end whose answers the test releases one by one.
function backend() {
  const asked: string[] = [];
  const waiting: Array<(answer: string) => void> = [];
  let version = 1;
  return {
    asked,
    change: () => void (version += 1),
    read: (what: string, signal: AbortSignal) =>
      new Promise<string>((resolve, reject) => {
        asked.push(what);
        const at = version;
        waiting.push(() => resolve(`${what}@v${at}`));
        signal.addEventListener("abort", () => reject(new Error("aborted")));
      }),
    async answer() {
      await until(() => waiting.length > 0);
      waiting.shift()?.("");
    },
    get pending() {
      return waiting.length;
    },
  };
}

async function until(condition: () => boolean) {
  const deadline = Date.now() + 5_000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error("timed out");
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

// Every wait has a deadline: a dropped page must fail the test, not hang it.
async function settled<T>(promise: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new Error("timed out")), 5_000)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

let client: QueryClient;
afterEach(() => client.clear());

describe("readAgain", () => {
  it("keeps the next page being read, then reads every page again", async () => {
    client = new QueryClient();
    const server = backend();
    const list = new InfiniteQueryObserver(client, {
      queryKey: ["list"],
      queryFn: ({ pageParam, signal }) => server.read(`page ${pageParam}`, signal),
      initialPageParam: 1,
      getNextPageParam: (_last, pages) => (pages.length < 5 ? pages.length + 1 : undefined),
    });
    const stop = list.subscribe(() => undefined);
    await server.answer();
    await until(() => list.getCurrentResult().data?.pages.length === 1);

    const more = list.fetchNextPage();
    await until(() => server.pending === 1);
    server.change();
    const refresh = readAgain(client, { queryKey: ["list"] });
    await server.answer();
    await settled(more);
    expect(list.getCurrentResult().data?.pages).toEqual(["page 1@v1", "page 2@v1"]);
    // The next page was read before the change: both pages are read again, after it.
    await server.answer();
    await server.answer();
    await settled(refresh);
    expect(list.getCurrentResult().data?.pages).toEqual(["page 1@v2", "page 2@v2"]);
    expect(server.asked).toEqual(["page 1", "page 2", "page 1", "page 2"]);
    stop();
  });

  it.each([
    { case: "nothing under way", reading: false, asked: 2 },
    { case: "a read under way", reading: true, asked: 3 },
  ])("reads a query again after a change, with $case", async ({ reading, asked }) => {
    client = new QueryClient();
    const server = backend();
    const one = new QueryObserver(client, { queryKey: ["one"], queryFn: ({ signal }) => server.read("one", signal) });
    const stop = one.subscribe(() => undefined);
    await server.answer();
    await until(() => one.getCurrentResult().data === "one@v1");

    if (reading) void one.refetch();
    await until(() => server.pending === (reading ? 1 : 0));
    server.change();
    const refresh = readAgain(client, { queryKey: ["one"] });
    while (server.asked.length < asked || server.pending > 0) await server.answer();
    await settled(refresh);
    expect(one.getCurrentResult().data).toBe("one@v2");
    expect(server.asked).toHaveLength(asked);
    stop();
  });
});
