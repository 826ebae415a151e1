import { isApiError } from "@/shared/api/api-error";

// The browser build's automatic sign-in with preset credentials: four attempts, waiting before
// each, stopping early on a 4xx other than 408 and 429.
export const PRESET_WAITS_MS = [0, 750, 2000, 5000] as const;

export function isFinalFailure(error: unknown): boolean {
  return isApiError(error) && error.status >= 400 && error.status < 500 && error.status !== 408 && error.status !== 429;
}

export async function presetSignIn<T>(
  attempt: () => Promise<T>,
  sleep: (ms: number) => Promise<void>,
): Promise<{ ok: true; value: T } | { ok: false; error: unknown }> {
  let last: unknown = null;
  for (const wait of PRESET_WAITS_MS) {
    if (wait > 0) await sleep(wait);
    try {
      return { ok: true, value: await attempt() };
    } catch (error) {
      last = error;
      if (isFinalFailure(error)) break;
    }
  }
  return { ok: false, error: last };
}
