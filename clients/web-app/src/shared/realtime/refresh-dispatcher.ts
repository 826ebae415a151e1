// Runs the refresh of each target, at once or, for batched targets, once per batch window.
import { BATCHED_TARGETS, type RefreshTarget } from "./refresh-map";

export class RefreshDispatcher {
  private readonly timers = new Map<RefreshTarget, ReturnType<typeof setTimeout>>();

  constructor(
    private readonly refresh: (target: RefreshTarget) => void,
    private readonly batchMs: Partial<Record<RefreshTarget, number>> = BATCHED_TARGETS,
  ) {}

  request(targets: Iterable<RefreshTarget>): void {
    for (const target of new Set(targets)) {
      const delay = this.batchMs[target];
      if (delay === undefined) {
        this.refresh(target);
        continue;
      }
      // The first request of a burst opens the window; the ones inside it join it.
      if (this.timers.has(target)) continue;
      this.timers.set(
        target,
        setTimeout(() => {
          this.timers.delete(target);
          this.refresh(target);
        }, delay),
      );
    }
  }

  stop(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }
}
