// Whether accepted calls start with the first-word hold: the account's `firstWordHold` feature as
// last read; no answer yet, or a failed read, counts as off.

export const FEATURE_REREAD_MS = 60_000;

export interface FeaturesRead {
  isError: boolean;
  features: Record<string, unknown> | undefined;
}

export function firstWordHoldOn(read: FeaturesRead): boolean {
  return !read.isError && read.features?.firstWordHold === true;
}
