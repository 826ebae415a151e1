// Loads the provider's browser SDK on first use, behind the port's shapes (provider-port.ts).
// End-to-end builds can put a fake SDK with the same shapes behind it (see test-overrides.ts).

import { telephonyTestOverrides } from "../../telephony/test-overrides";
import type { ProviderSdk } from "./provider-port";

// The build setting itself (see ../../telephony/build-settings.ts), so that the bundler drops the
// fake SDK from every other build.
declare const __VELMARA_E2E__: boolean;

let loading: Promise<ProviderSdk> | null = null;

export function loadProviderSdk(): Promise<ProviderSdk> {
  loading ??= (async () => {
    // Only builds for end-to-end tests carry the fake SDK at all.
    const overrides = __VELMARA_E2E__ ? telephonyTestOverrides() : null;
    if (__VELMARA_E2E__ && overrides?.sdk === "fake") {
      const { fakeProviderSdk } = await import("./fake/fake-provider-sdk");
      return fakeProviderSdk();
    }
    const { telnyxProviderSdk } = await import("./telnyx-sdk");
    return telnyxProviderSdk(overrides);
  })();
  loading.catch(() => {
    loading = null;
  });
  return loading;
}
