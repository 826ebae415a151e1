import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StorageWriteError, memoryStore } from "./durable-store";
import { STORAGE_CHECK_KEY, STORAGE_RECHECK_MS, watchPageStorage } from "./storage-check";
import { STORAGE_PROBLEM_TEXTS, StorageHealth, storageProblemOf } from "./storage-health";

describe("storage problems", () => {
  it.each<[string, unknown, keyof typeof STORAGE_PROBLEM_TEXTS]>([
    ["a quota error of the browser", new DOMException("Quota exceeded", "QuotaExceededError"), "disk-full"],
    ["the store's own full-disk error", new StorageWriteError("full", true), "disk-full"],
    ["the program's save on a full disk", "No space left on device", "disk-full"],
    ["the program's save over quota", "Disk quota exceeded", "disk-full"],
    ["another failure of the browser", new DOMException("Internal error committing transaction.", "UnknownError"), "write-failed"],
    ["another failure of the program", "Permission denied", "write-failed"],
  ])("%s is told as %s", (_name, error, problem) => {
    expect(storageProblemOf(error)).toBe(problem);
  });

  it("keeps saying the disk is full when other writes then fail without a reason, until one succeeds", () => {
    const health = new StorageHealth();
    const closing = new DOMException("The database connection is closing.", "InvalidStateError");
    health.failed("No space left on device");
    health.failed(closing);
    expect(health.getProblem()).toBe("disk-full");
    health.succeeded();
    health.failed(closing);
    expect(health.getProblem()).toBe("write-failed");
    health.failed(new DOMException("Quota exceeded", "QuotaExceededError"));
    expect(health.getProblem()).toBe("disk-full");
  });

  it("says the disk is full in the person's words", () => {
    expect(STORAGE_PROBLEM_TEXTS["disk-full"]).toBe("Velmara can't save its data: the disk is full");
  });
});

describe("page storage check", () => {
  let session: { value: unknown; listeners: Set<() => void>; persisted: number };
  let writtenAgain: number;
  let store: ReturnType<typeof memoryStore> & { full: boolean };
  let health: StorageHealth;
  let stop: () => void;

  const sessionPort = () => ({
    subscribe: (listener: () => void) => (session.listeners.add(listener), () => void session.listeners.delete(listener)),
    getState: () => ({ session: session.value }),
    persistAgain: () => void (session.persisted += 1),
  });
  const signIn = (value: unknown) => {
    session.value = value;
    session.listeners.forEach((listener) => listener());
  };

  beforeEach(() => {
    vi.useFakeTimers();
    session = { value: null, listeners: new Set(), persisted: 0 };
    const memory = memoryStore();
    store = Object.assign(memory, {
      full: false,
      put: (key: string, value: string) =>
        store.full ? Promise.reject(new DOMException("Quota exceeded", "QuotaExceededError")) : memory.map.set(key, value) && Promise.resolve(),
    });
    health = new StorageHealth();
    writtenAgain = 0;
    stop = watchPageStorage({ durable: store, health, session: sessionPort(), writeAgain: [() => void (writtenAgain += 1)] });
  });

  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("checks the disk with each new session, raises one notice while it is full and clears it once it takes writes again", async () => {
    const heard: Array<string | null> = [];
    health.subscribe(() => heard.push(health.getProblem()));
    signIn({ user: "u-1" });
    await vi.advanceTimersByTimeAsync(0);
    expect(store.map.has(STORAGE_CHECK_KEY)).toBe(true);
    expect(heard).toEqual([]);

    store.full = true;
    signIn({ user: "u-1", token: "2" });
    await vi.advanceTimersByTimeAsync(STORAGE_RECHECK_MS * 2);
    expect(heard).toEqual(["disk-full"]);
    expect(session.persisted).toBe(0);

    // Space back: the notice goes within 5 s.
    store.full = false;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(heard).toEqual(["disk-full", null]);
    // The session the full disk refused is written again, and so is the rest kept beside it.
    expect(session.persisted).toBe(1);
    expect(writtenAgain).toBe(1);
    await vi.advanceTimersByTimeAsync(STORAGE_RECHECK_MS * 3);
    expect(session.persisted).toBe(1);
    expect(writtenAgain).toBe(1);
  });

  it("checks nothing when the session ends", async () => {
    signIn(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.map.size).toBe(0);
  });
});
