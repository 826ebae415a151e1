import { mkdirSync, writeFileSync } from "node:fs";
import { inject } from "vitest";
import { durableRemoveExpression } from "../browser/support/durable";
import type { DesktopPage } from "./cdp";

// What the test files in the desktop program share: the application's address, the development
// back-end's test controls, the content-policy watch and screenshots into the run's folder.

export const APP = "velmara-app://localhost";
export const NAV = "nav[aria-label=Main]";
export const SESSION_KEY = "velmara.web-app.auth-session.v1";

export async function control<T>(method: string, path: string, body?: unknown, token?: string): Promise<T> {
  const response = await fetch(`${inject("apiUrl")}${path}`, {
    method,
    headers: {
      ...(body === undefined ? {} : { "content-type": "application/json" }),
      ...(token ? { authorization: `Bearer ${token}` } : {}),
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`test control ${method} ${path}: ${response.status} ${await response.text()}`);
  return (await response.json()) as T;
}

export interface CallReportRequest {
  method: string;
  status: number;
  body: { providerCallId: string; endedAt: string | null; hangupCause: string | null; endDisposition: string | null };
}

/** The call reports with an end that the user's program sent to the back-end, as it answered them. */
export async function endedReports(userId: string): Promise<CallReportRequest[]> {
  const { requests } = await control<{ requests: CallReportRequest[] }>("GET", `/__test/requests?userId=${userId}&path=/call-reports`);
  return requests.filter((r) => r.method === "POST" && r.body?.endedAt);
}

/** Polls `check` until it gives something other than false. */
export async function eventually<T>(check: () => Promise<T | false>, what: string, timeoutMs = 20_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value !== false) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Collects the page's content-policy refusals in window.__policy.
export const POLICY_WATCH = `(() => { if (window.__policy) return; window.__policy = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__policy.push(e.violatedDirective + " " + e.blockedURI)); })()`;

/** Saves the page as `<name>.png` in the run's screenshot folder, once its fonts have loaded. */
export async function photograph(page: DesktopPage, name: string): Promise<void> {
  const folder = `${inject("workFolder")}/screenshots`;
  mkdirSync(folder, { recursive: true });
  await page.evaluate("document.fonts.ready.then(() => true)");
  writeFileSync(`${folder}/${name}.png`, await page.screenshot());
}

/**
 * An expression that forgets the page's session where the next load looks for it: local storage and
 * the durable store (IndexedDB "velmara", whose copy a start takes first).
 */
export const FORGET_SESSION = `(async () => {
  localStorage.removeItem(${JSON.stringify(SESSION_KEY)});
  return ${durableRemoveExpression(["velmara:auth-session:v1"])};
})()`;

/** Closes the file's page; the next file starts signed out, as the program does. */
export async function closeSignedOut(page: DesktopPage | undefined): Promise<void> {
  await page?.evaluate(FORGET_SESSION).catch(() => undefined);
  page?.cdp.close();
}
