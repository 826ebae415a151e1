// Stamped by a release pipeline; this build carries none.
export const APP_VERSION = "unknown";
export const APP_COMMIT = "unknown";
// The product's version (the desktop program's, which ships this front-end).
export const PRODUCT_VERSION = "0.34.0";

// "0.34.0 (unknown)": the product version and the commit the front-end was built from.
export function appVersionText(): string {
  return `${PRODUCT_VERSION} (${APP_COMMIT})`;
}
