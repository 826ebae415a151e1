// Whether the page's data reaches the disk. A failed write raises one notice, which stays until a
// later write succeeds.
import { StorageWriteError, writeError } from "./durable-store";

export type StorageProblem = "disk-full" | "write-failed";

export const STORAGE_PROBLEM_TEXTS: Record<StorageProblem, string> = {
  "disk-full": "Velmara can't save its data: the disk is full",
  "write-failed": "Velmara can't save its data right now",
};

// The system's texts for a full disk or an exhausted quota, as the program's own saves report them.
const DISK_FULL_TEXTS = ["no space left on device", "disk quota exceeded"];

export function storageProblemOf(error: unknown): StorageProblem {
  if (typeof error === "string") return DISK_FULL_TEXTS.some((text) => error.toLowerCase().includes(text)) ? "disk-full" : "write-failed";
  const failure = error instanceof StorageWriteError ? error : writeError(error);
  return failure.diskFull ? "disk-full" : "write-failed";
}

export class StorageHealth {
  private problem: StorageProblem | null = null;
  private readonly listeners = new Set<() => void>();

  getProblem = (): StorageProblem | null => this.problem;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  failed(error: unknown): void {
    const problem = storageProblemOf(error);
    // A full disk makes other writes fail in ways that do not say why: the notice keeps the
    // cause it knows until a write succeeds.
    if (problem === "write-failed" && this.problem === "disk-full") return;
    this.set(problem);
  }

  succeeded(): void {
    this.set(null);
  }

  private set(problem: StorageProblem | null): void {
    if (problem === this.problem) return;
    this.problem = problem;
    this.listeners.forEach((listener) => listener());
  }
}
