import type { TelephonyMode } from "./types";
import { NATIVE_CORE_MODE } from "../native-core/native-core-adapter";

// Which adapter places calls, fixed when the front-end is built: "telnyx-websocket" in the shipped
// build, the native core's mode in the local profile. Any other value means automatic.
declare const __VELMARA_TELEPHONY_MODE__: string;
// Builds for the end-to-end tests let a test swap the provider's SDK (provider/test-overrides.ts).
declare const __VELMARA_E2E__: boolean;

export const TELEPHONY_MODE_SETTING: string = __VELMARA_TELEPHONY_MODE__;
export const E2E_BUILD: boolean = __VELMARA_E2E__;

// Which adapters a build can pick at all: the comparisons are of build constants, so a build for
// one mode carries no other mode's code.
export const BUILD_HAS_WEBVIEW_CALLS: boolean =
  __VELMARA_E2E__ ||
  (__VELMARA_TELEPHONY_MODE__ !== "qt-core" && __VELMARA_TELEPHONY_MODE__ !== "native-ios" && __VELMARA_TELEPHONY_MODE__ !== "stub");
export const BUILD_HAS_NATIVE_CORE_CALLS: boolean =
  __VELMARA_E2E__ ||
  (__VELMARA_TELEPHONY_MODE__ !== "telnyx-websocket" && __VELMARA_TELEPHONY_MODE__ !== "native-ios" && __VELMARA_TELEPHONY_MODE__ !== "stub");

// The stub: automatic builds in a browser, and the modes without an adapter of their own.
export const BUILD_HAS_STUB_CALLS: boolean =
  __VELMARA_E2E__ || (__VELMARA_TELEPHONY_MODE__ !== "qt-core" && __VELMARA_TELEPHONY_MODE__ !== "telnyx-websocket");

const KNOWN_MODES: ReadonlySet<string> = new Set(["telnyx-websocket", NATIVE_CORE_MODE, "native-ios", "stub"]);

// Automatic: the desktop's native core inside the shell, the stub elsewhere.
export function telephonyMode(setting: string, desktopShell: boolean): TelephonyMode {
  if (KNOWN_MODES.has(setting)) return setting as TelephonyMode;
  return desktopShell ? NATIVE_CORE_MODE : "stub";
}
