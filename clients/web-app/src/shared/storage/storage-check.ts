// Chromium keeps a failed local-storage write to itself (the page's session lives there): a durable
// write beside each change of the session tells whether the page's data reaches the disk. While it
// does not, the check runs again every 2 s, so the notice goes within moments of space returning;
// once it passes, the session is written again, so that local storage holds it too.
import type { DurableStore } from "./durable-store";
import type { StorageHealth } from "./storage-health";

export const STORAGE_CHECK_KEY = "velmara:storage-check";
export const STORAGE_RECHECK_MS = 2_000;

export interface CheckedSession {
  subscribe(listener: () => void): () => void;
  getState(): { session: unknown };
  /** Writes the current session to local storage again. */
  persistAgain(): void;
}

export interface StorageCheckDeps {
  durable: DurableStore;
  health: StorageHealth;
  session: CheckedSession;
  /** What else is written again once the disk takes writes after refusing them. */
  writeAgain?: Array<() => void>;
  now?: () => number;
  setInterval?: (run: () => void, ms: number) => unknown;
  clearInterval?: (handle: unknown) => void;
}

export function watchPageStorage(deps: StorageCheckDeps): () => void {
  const now = deps.now ?? Date.now;
  const every = deps.setInterval ?? ((run, ms) => globalThis.setInterval(run, ms));
  const stopEvery = deps.clearInterval ?? ((handle) => globalThis.clearInterval(handle as ReturnType<typeof globalThis.setInterval>));
  let recheck: unknown = null;
  let checking = false;

  const check = async () => {
    if (checking) return;
    checking = true;
    const failing = deps.health.getProblem() !== null;
    try {
      await deps.durable.put(STORAGE_CHECK_KEY, new Date(now()).toISOString());
      if (failing) {
        deps.session.persistAgain();
        deps.writeAgain?.forEach((write) => write());
      }
      deps.health.succeeded();
    } catch (error) {
      deps.health.failed(error);
    } finally {
      checking = false;
    }
  };
  const followHealth = () => {
    const failing = deps.health.getProblem() !== null;
    if (failing && recheck === null) recheck = every(() => void check(), STORAGE_RECHECK_MS);
    if (!failing && recheck !== null) {
      stopEvery(recheck);
      recheck = null;
    }
  };

  let last = deps.session.getState().session;
  const unsubscribeSession = deps.session.subscribe(() => {
    const current = deps.session.getState().session;
    if (current === last) return;
    last = current;
    if (current !== null) void check();
  });
  const unsubscribeHealth = deps.health.subscribe(followHealth);
  return () => {
    unsubscribeSession();
    unsubscribeHealth();
    if (recheck !== null) stopEvery(recheck);
    recheck = null;
  };
}
