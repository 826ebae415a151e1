// Stamped by the build (vite.config.ts): the product's version and the commit built from.
declare const __VELMARA_APP_VERSION__: string;
declare const __VELMARA_APP_COMMIT__: string;

export const APP_VERSION: string = __VELMARA_APP_VERSION__;
export const APP_COMMIT: string = __VELMARA_APP_COMMIT__;
// The product's version (the desktop program's, which ships this front-end).
export const PRODUCT_VERSION: string = APP_VERSION;

// "0.34.0 (3f2a9c1d0b4e)": the product version and the commit the front-end was built from.
export function appVersionText(): string {
  return `${PRODUCT_VERSION} (${APP_COMMIT})`;
}
