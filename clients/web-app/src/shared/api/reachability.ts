// Whether the back-end answers. A request that gets no answer at all (the connection refused or
// cut, or a gateway saying the service behind it is down) marks it unreachable; any answer marks it
// back. While it is unreachable the screens keep what they show, one banner says so, and a light
// request asks again every few seconds; once it answers, what failed meanwhile is read again.
import { type Clock, systemClock } from "../time/clock";

export const BACKEND_UNREACHABLE_TEXT = "Can't reach Velmara. Retrying…";
export const REACH_RETRY_MS = 3_000;

// A gateway's answers for a service behind it that is down or not answering.
const GATEWAY_DOWN = new Set([502, 503, 504]);

export class BackendReach {
  private unreachable = false;
  private readonly listeners = new Set<() => void>();

  isUnreachable = (): boolean => this.unreachable;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Takes the outcome of one request: its response, or the error its fetch failed with. */
  observe(outcome: { response: Response } | { error: unknown }): void {
    if ("response" in outcome) this.set(GATEWAY_DOWN.has(outcome.response.status));
    else if (!isAbort(outcome.error)) this.set(true);
  }

  private set(unreachable: boolean): void {
    if (unreachable === this.unreachable) return;
    this.unreachable = unreachable;
    for (const listener of [...this.listeners]) listener();
  }
}

export function isAbort(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

/** The fetch every request of the page goes through, reporting each outcome to `reach`. */
export function watchedFetch(inner: typeof fetch, reach: BackendReach): typeof fetch {
  return async (input, init) => {
    let response: Response;
    try {
      response = await inner(input, init);
    } catch (error) {
      reach.observe({ error });
      throw error;
    }
    reach.observe({ response });
    return response;
  };
}

export interface ReachRetryDeps {
  reach: BackendReach;
  /** One light request; its outcome reaches `reach` through the watched fetch. */
  probe(): Promise<unknown>;
  /** The back-end answers again: read again what failed meanwhile. */
  onBack(): void;
  clock?: Clock;
}

/** Asks again every REACH_RETRY_MS while the back-end is unreachable; returns the stop. */
export function retryWhileUnreachable(deps: ReachRetryDeps): () => void {
  const clock = deps.clock ?? systemClock;
  let timer: unknown = null;
  let stopped = false;
  const schedule = () => {
    if (stopped || timer !== null || !deps.reach.isUnreachable()) return;
    timer = clock.setTimeout(() => {
      timer = null;
      void deps
        .probe()
        .catch(() => undefined)
        .then(schedule);
    }, REACH_RETRY_MS);
  };
  let was = deps.reach.isUnreachable();
  const unsubscribe = deps.reach.subscribe(() => {
    const now = deps.reach.isUnreachable();
    if (was && !now) {
      if (timer !== null) clock.clearTimeout(timer);
      timer = null;
      deps.onBack();
    }
    was = now;
    schedule();
  });
  schedule();
  return () => {
    stopped = true;
    unsubscribe();
    if (timer !== null) clock.clearTimeout(timer);
    timer = null;
  };
}

/** A query that failed with nothing to show: only then does a screen show the failure in its place. */
export function failedWithoutData<Q extends { isError: boolean; data: unknown }>(query: Q): query is Extract<Q, { isError: true; data: undefined }> {
  return query.isError && query.data === undefined;
}
