import { describe, expect, it } from "vitest";
import { indexedDbStore } from "./durable-store";

// Just enough of IndexedDB for the store's writes: each opened connection is made by `connect`,
// which says whether that connection is already closing (its transactions fail at once).
function fakeIndexedDb(closing: (n: number) => boolean) {
  const written: Array<[string, string]> = [];
  const connections: Array<{ onclose: (() => void) | null }> = [];
  const factory = {
    open() {
      const n = connections.length;
      const db = {
        onclose: null as (() => void) | null,
        onversionchange: null,
        objectStoreNames: { contains: () => true },
        transaction() {
          if (closing(n)) throw new DOMException("The database connection is closing.", "InvalidStateError");
          const tx = {
            oncomplete: null as (() => void) | null,
            onabort: null,
            onerror: null,
            objectStore: () => ({
              put(value: string, key: string) {
                written.push([key, value]);
                setTimeout(() => tx.oncomplete?.(), 0);
              },
            }),
          };
          return tx;
        },
      };
      connections.push(db);
      const request = { result: db, onsuccess: null as (() => void) | null, onerror: null, onupgradeneeded: null };
      setTimeout(() => request.onsuccess?.(), 0);
      return request;
    },
  };
  return { factory: factory as unknown as IDBFactory, written, connections };
}

describe("IndexedDB store", () => {
  it("makes a write on a connection that is closing once more on a new one", async () => {
    const idb = fakeIndexedDb((n) => n === 0);
    const store = indexedDbStore(idb.factory);
    await store.put("a", "1");
    expect(idb.connections).toHaveLength(2);
    expect(idb.written).toEqual([["a", "1"]]);
  });

  it("opens a new connection after the browser closed the last one, and keeps an open one", async () => {
    const idb = fakeIndexedDb(() => false);
    const store = indexedDbStore(idb.factory);
    await store.put("a", "1");
    await store.put("b", "2");
    expect(idb.connections).toHaveLength(1);
    idb.connections[0]!.onclose?.();
    await store.put("c", "3");
    expect(idb.connections).toHaveLength(2);
    expect(idb.written.map(([key]) => key)).toEqual(["a", "b", "c"]);
  });

  it("fails a write whose new connection is closing too", async () => {
    const idb = fakeIndexedDb(() => true);
    await expect(indexedDbStore(idb.factory).put("a", "1")).rejects.toMatchObject({ name: "StorageWriteError", diskFull: false });
    expect(idb.connections).toHaveLength(2);
  });
});
