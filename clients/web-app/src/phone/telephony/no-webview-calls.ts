import type { WebviewCalls, WebviewCallsOptions } from "./webview-calls";

// webview-calls.ts in builds whose calls never run in the webview (vite.config.ts): the runtime
// never asks for them there.
export function createWebviewCalls(_options: WebviewCallsOptions): WebviewCalls {
  throw new Error("this build places no calls in the webview");
}
