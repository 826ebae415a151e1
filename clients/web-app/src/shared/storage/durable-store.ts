// Text entries that are on disk once a write resolves: what must survive the program being killed
// (local storage reaches the disk seconds after a write, and a write it could not keep is never
// reported). In the browser, IndexedDB with strict durability; a write that fails rejects with a
// StorageWriteError.

export interface DurableStore {
  /** Resolves once the entry is on disk. */
  put(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
  /** Every entry whose key begins with `prefix`, in key order. */
  entries(prefix: string): Promise<Array<[key: string, value: string]>>;
}

/** A write the store could not keep; `diskFull` when the storage said it has no room. */
export class StorageWriteError extends Error {
  constructor(
    message: string,
    readonly diskFull: boolean,
  ) {
    super(message);
    this.name = "StorageWriteError";
  }
}

export function writeError(error: unknown): StorageWriteError {
  if (error instanceof StorageWriteError) return error;
  const name = error instanceof DOMException || error instanceof Error ? error.name : "";
  const message = error instanceof Error || error instanceof DOMException ? error.message : String(error);
  return new StorageWriteError(message || name || "storage write failed", name === "QuotaExceededError");
}

const DATABASE = "velmara";
const ENTRIES = "entries";
// Past the last character a key can hold: the upper bound of a prefix range.
const KEY_END = "\uffff";

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

// A read-write transaction is done when it commits; with strict durability Chromium has then
// flushed it to disk.
function committed(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error ?? new DOMException("transaction aborted", "AbortError"));
    tx.onerror = (event) => event.preventDefault();
  });
}

// Opens the database with its one object store, made by an upgrade where it is missing (a database
// of that name made by something else holds none).
async function openDatabase(factory: IDBFactory, name: string, version?: number): Promise<IDBDatabase> {
  const req = version === undefined ? factory.open(name) : factory.open(name, version);
  req.onupgradeneeded = () => {
    if (!req.result.objectStoreNames.contains(ENTRIES)) req.result.createObjectStore(ENTRIES);
  };
  const db = await request(req);
  if (db.objectStoreNames.contains(ENTRIES)) return db;
  db.close();
  return openDatabase(factory, name, db.version + 1);
}

export function indexedDbStore(factory: IDBFactory, name = DATABASE): DurableStore {
  let opened: Promise<IDBDatabase> | null = null;
  const database = (): Promise<IDBDatabase> => {
    if (!opened) {
      const current = openDatabase(factory, name).then((db) => {
        // Another page upgrading the database: step aside and open again next time.
        db.onversionchange = () => {
          db.close();
          if (opened === current) opened = null;
        };
        // Chromium closes a connection whose storage failed (a full disk): later operations open
        // a new one instead of failing on the closed one for the rest of the page's life.
        db.onclose = () => {
          if (opened === current) opened = null;
        };
        return db;
      });
      // An open that failed (storage refused, disk full) is tried again by the next operation.
      current.catch(() => {
        if (opened === current) opened = null;
      });
      opened = current;
    }
    return opened;
  };
  // A transaction on a connection that is closing fails at once; the close event may not have
  // come yet, so that connection is given up here and the write made once on a new one.
  const transaction = async (mode: IDBTransactionMode, options?: IDBTransactionOptions): Promise<IDBTransaction> => {
    const connection = database();
    try {
      return (await connection).transaction(ENTRIES, mode, options);
    } catch (error) {
      if (!(error instanceof DOMException && error.name === "InvalidStateError")) throw error;
      if (opened === connection) opened = null;
      return (await database()).transaction(ENTRIES, mode, options);
    }
  };
  const write = async (change: (entries: IDBObjectStore) => void): Promise<void> => {
    try {
      const tx = await transaction("readwrite", { durability: "strict" });
      const done = committed(tx);
      change(tx.objectStore(ENTRIES));
      await done;
    } catch (error) {
      throw writeError(error);
    }
  };
  return {
    put: (key, value) => write((entries) => entries.put(value, key)),
    remove: (key) => write((entries) => entries.delete(key)),
    async entries(prefix) {
      const tx = await transaction("readonly");
      const range = IDBKeyRange.bound(prefix, prefix + KEY_END);
      const store = tx.objectStore(ENTRIES);
      const [keys, values] = await Promise.all([request(store.getAllKeys(range)), request(store.getAll(range))]);
      const found: Array<[string, string]> = [];
      keys.forEach((key, i) => {
        const value: unknown = values[i];
        if (typeof key === "string" && typeof value === "string") found.push([key, value]);
      });
      return found;
    },
  };
}

/**
 * The store's entries under `prefix`, read at the start: null when the store cannot be read or
 * does not answer within `waitMs` (the page then starts with what local storage holds).
 */
export async function entriesWithin(store: DurableStore, prefix: string, waitMs: number): Promise<Array<[string, string]> | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), waitMs)));
    return await Promise.race([store.entries(prefix), late]);
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/** Entries for the page's life only: where the platform has no IndexedDB, and in tests. */
export function memoryStore(): DurableStore & { map: Map<string, string> } {
  const map = new Map<string, string>();
  return {
    map,
    put: async (key, value) => void map.set(key, value),
    remove: async (key) => void map.delete(key),
    entries: async (prefix) => [...map].filter(([key]) => key.startsWith(prefix)).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)),
  };
}

/** The page's durable store: IndexedDB where the page may use it, else memory. */
export function browserDurableStore(win: Window): DurableStore {
  try {
    if (win.indexedDB) return indexedDbStore(win.indexedDB);
  } catch {
    // Refused (private modes, policies).
  }
  return memoryStore();
}
