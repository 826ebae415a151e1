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

// An expression that removes these entries. A test that set a setting in local storage behind the
// page's back takes it back here too: the page copied it into the durable store, whose copy would
// bring it back at the next start.
export function durableRemoveExpression(keys: readonly string[]): string {
  return `(async (keys) => {
    if (!(await indexedDB.databases()).some((d) => d.name === "velmara")) return true;
    const db = await new Promise((resolve, reject) => {
      const r = indexedDB.open("velmara");
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    try {
      if (!db.objectStoreNames.contains("entries")) return true;
      return await new Promise((resolve, reject) => {
        const tx = db.transaction("entries", "readwrite");
        keys.forEach((key) => tx.objectStore("entries").delete(key));
        tx.oncomplete = () => resolve(true);
        tx.onabort = () => reject(tx.error);
      });
    } finally {
      db.close();
    }
  })(${JSON.stringify(keys)})`;
}
