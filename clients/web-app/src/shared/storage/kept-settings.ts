// The person's settings (ringtone, audio devices, shortcuts, panels, ...) live in local storage,
// which every part of the page reads as it always has. A run that could not open local storage at
// its start (a full disk) keeps it in memory to its end, and the web engine drops the file it could
// not open: nothing changed in that run would reach the disk. So each setting written through here
// is also written to the durable store, whose opening is tried again with each write; that copy
// wins at the next start. Once the disk takes writes again after refusing some, every setting is
// written again.
import { z } from "zod/mini";
import { type DurableStore, entriesWithin } from "./durable-store";

export const KEPT_SETTING_PREFIX = "velmara:setting:v1:";
// Bounds on what the durable store keeps for settings (their keys are bounded by isSetting): no
// setting comes near them, and a page that writes something else under a setting's key cannot fill
// the disk.
export const KEPT_SETTING_VALUE_CHARS = 16_384;
export const KEPT_SETTING_ENTRIES = 128;
const RESTORE_WAIT_MS = 3_000;

// A durable entry holds the local value as JSON; null is a setting the person removed (so an older
// copy left in local storage does not come back).
const keptValueSchema = z.nullable(z.string().check(z.maxLength(KEPT_SETTING_VALUE_CHARS)));

export interface KeptSettingsDeps {
  local: Storage | null;
  durable: DurableStore;
  /** Whether a local-storage key is one of the person's settings (a key of bounded length). */
  isSetting(key: string): boolean;
  /** A durable write that failed; it is written again by writeAgain. */
  onWriteFailed?(error: unknown): void;
}

// Local storage with the settings mirrored into the durable store: what the page uses as its local
// storage (pageLocalStorage).
export class KeptSettings implements Storage {
  [name: string]: unknown;
  // Keys the durable store holds or is being given, to keep it within its bound.
  private readonly kept = new Set<string>();
  // One durable write after the other: the last one written is the setting's value.
  private writes: Promise<void> = Promise.resolve();

  constructor(private readonly deps: KeptSettingsDeps) {}

  get length(): number {
    return this.deps.local?.length ?? 0;
  }

  key(index: number): string | null {
    return this.deps.local?.key(index) ?? null;
  }

  getItem(key: string): string | null {
    return this.deps.local?.getItem(key) ?? null;
  }

  // The durable copy goes first: a local storage that refuses the write (it throws, as it always
  // has) still leaves the setting for the next start.
  setItem(key: string, value: string): void {
    this.mirror(key, value);
    if (!this.deps.local) throw new Error("no local storage");
    this.deps.local.setItem(key, value);
  }

  removeItem(key: string): void {
    this.mirror(key, null);
    this.deps.local?.removeItem(key);
  }

  clear(): void {
    this.deps.local?.clear();
    this.writeAgain();
  }

  /**
   * Brings the durable store's settings into local storage (before anything reads or writes them):
   * they are newer than local storage's whenever the two differ. A setting kept in local storage
   * only (an earlier version's, or one a start on a full disk could not copy) is written to the
   * durable store.
   */
  async restore(waitMs = RESTORE_WAIT_MS): Promise<void> {
    const entries = await entriesWithin(this.deps.durable, KEPT_SETTING_PREFIX, waitMs);
    // Unreadable, or no answer: local storage's settings are all there are.
    if (!entries) return;
    const local = this.deps.local;
    for (const [entryKey, text] of entries) {
      const key = entryKey.slice(KEPT_SETTING_PREFIX.length);
      const value = parseKept(text);
      if (!this.deps.isSetting(key) || value === undefined || this.kept.size >= KEPT_SETTING_ENTRIES) continue;
      this.kept.add(key);
      try {
        if (value === null) local?.removeItem(key);
        else if (local?.getItem(key) !== value) local?.setItem(key, value);
      } catch {
        // Refused: the page goes on with what local storage holds.
      }
    }
    for (let i = 0; local && i < local.length; i += 1) {
      const key = local.key(i);
      const value = key === null ? null : local.getItem(key);
      if (key !== null && value !== null && !this.kept.has(key)) this.mirror(key, value);
    }
  }

  /**
   * Writes every setting again, as local storage holds it for this run (the disk takes writes again
   * after refusing some).
   */
  writeAgain(): void {
    this.kept.forEach((key) => this.write(key, this.getItem(key)));
  }

  private mirror(key: string, value: string | null): void {
    if (!this.deps.isSetting(key)) return;
    // Over its bound, or one setting too many: local storage alone keeps it, as it always has.
    if ((value?.length ?? 0) > KEPT_SETTING_VALUE_CHARS || (!this.kept.has(key) && this.kept.size >= KEPT_SETTING_ENTRIES)) return;
    this.kept.add(key);
    this.write(key, value);
  }

  private write(key: string, value: string | null): void {
    const { durable, onWriteFailed } = this.deps;
    this.writes = this.writes.then(() => durable.put(KEPT_SETTING_PREFIX + key, JSON.stringify(value))).catch((error: unknown) => onWriteFailed?.(error));
  }
}

function parseKept(text: string): string | null | undefined {
  try {
    const parsed = keptValueSchema.safeParse(JSON.parse(text));
    return parsed.success ? parsed.data : undefined;
  } catch {
    return undefined;
  }
}

let pageSettings: KeptSettings | null = null;

/** Makes `settings` the page's local storage (pageLocalStorage); null gives back the browser's. */
export function setPageSettings(settings: KeptSettings | null): void {
  pageSettings = settings;
}

/** The page's local storage: its kept settings once the application has made them. */
export function pageLocalStorage(): Storage | null {
  if (pageSettings) return pageSettings;
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
