// The store kept in a file, so that a restart of the development back-end behaves like a real
// service's: sessions, tokens and everything the workspace changed are still there. The file is
// Node's structured serialisation of the store's maps and of each area's data (plain records,
// maps and sets), written whole to a new file that then replaces the old one.
import { randomBytes } from "node:crypto";
import { closeSync, existsSync, fsyncSync, openSync, readFileSync, renameSync, rmSync, writeSync } from "node:fs";
import { deserialize, serialize } from "node:v8";
import type { Store } from "./store";

const FORMAT = 1;
const SAVE_DELAY_MS = 200;

// The store's own maps that a restart keeps; test faults and the request log are not kept.
const KEPT = [
  "workspaces", "users", "seats", "numbers", "contacts", "organizations", "contactNotes", "callSessions",
  "accessTokens", "refreshTokens", "passwordResets", "invites",
] as const;

interface Snapshot {
  format: number;
  maps: Record<string, Map<string, unknown>>;
  extensions: Array<[string, unknown]>;
}

export function snapshotOf(store: Store, skipped: (key: string) => void = () => {}): Buffer {
  const maps: Snapshot["maps"] = {};
  for (const name of KEPT) maps[name] = store[name] as Map<string, unknown>;
  const extensions: Snapshot["extensions"] = [];
  for (const [key, value] of store.extensions) {
    try {
      serialize(value);
      extensions.push([key, value]);
    } catch {
      // Data with functions in it (a live service's own state) starts afresh.
      skipped(key);
    }
  }
  return serialize({ format: FORMAT, maps, extensions } satisfies Snapshot);
}

export function restoreInto(store: Store, bytes: Buffer): void {
  const snapshot = deserialize(bytes) as Snapshot;
  if (snapshot.format !== FORMAT) throw new Error(`unknown store file format ${String(snapshot.format)}`);
  for (const name of KEPT) {
    const target = store[name] as Map<string, unknown>;
    target.clear();
    for (const [key, value] of snapshot.maps[name] ?? []) target.set(key, value);
  }
  store.extensions.clear();
  for (const [key, value] of snapshot.extensions) store.extensions.set(key, value);
}

export class StoreFile {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly toldSkipped = new Set<string>();

  constructor(
    private readonly path: string,
    private readonly store: Store,
    private readonly warn: (text: string) => void = (text) => console.error(text),
  ) {}

  /** Fills the store from the file; false when there is no file yet. */
  load(): boolean {
    if (!existsSync(this.path)) return false;
    restoreInto(this.store, readFileSync(this.path));
    return true;
  }

  /** Saves a moment later, once for a burst of changes. */
  scheduleSave(): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.saveNow();
    }, SAVE_DELAY_MS);
  }

  saveNow(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    // A name nobody can guess, made only if nothing has that name ("wx": no file or link planted
    // there in a shared folder is ever written through).
    const temporary = `${this.path}.${randomBytes(12).toString("hex")}.new`;
    let made = false;
    try {
      const fd = openSync(temporary, "wx", 0o600);
      made = true;
      try {
        const bytes = snapshotOf(this.store, (key) => {
          if (this.toldSkipped.has(key)) return;
          this.toldSkipped.add(key);
          this.warn(`[dev-backend] ${key} is not kept across restarts`);
        });
        for (let at = 0; at < bytes.length; ) at += writeSync(fd, bytes, at);
        fsyncSync(fd);
      } finally {
        closeSync(fd);
      }
      renameSync(temporary, this.path);
    } catch (error) {
      if (made) rmSync(temporary, { force: true });
      this.warn(`[dev-backend] could not save the data to ${this.path}: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
}
