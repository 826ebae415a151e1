// The page's durable store (IndexedDB "velmara", object store "entries") as the tests read it: an
// expression for page.evaluate that gives the keys beginning with `prefix`, without making the
// database when the page has not.
export function durableKeysExpression(prefix: string): string {
  return `(async (prefix) => {
    if (!(await indexedDB.databases()).some((d) => d.name === "velmara")) return [];
    const db = await new Promise((resolve, reject) => {
      const r = indexedDB.open("velmara");
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    try {
      if (!db.objectStoreNames.contains("entries")) return [];
      return await new Promise((resolve, reject) => {
        const r = db.transaction("entries").objectStore("entries").getAllKeys(IDBKeyRange.bound(prefix, prefix + "\\uffff"));
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
    } finally {
      db.close();
    }
  })(${JSON.stringify(prefix)})`;
}
