import { readFileSync } from "node:fs";
import { gzipSync } from "node:zlib";
import type { DesktopPage } from "./cdp";

// The JavaScript the page asks for before "Ready for calls" shows, as the page loads it: every
// script request (DevTools' Network.requestWillBeSent, the cache off) of the new document that
// starts before the text first shows, each file once, as served and gzipped (zlib level 9).
// Shared by the front-end load bench and the desktop program's test of the bound.

export const START_UP_SCRIPT_GOAL_BYTES = 150_000;

export type LoadWay = "start" | "reload";

export interface ScriptFile {
  name: string;
  bytes: number;
  gzip: number;
  // How long before Ready it was asked for.
  beforeMs: number;
}

export interface ScriptsBeforeReady {
  files: ScriptFile[];
  gzip: number;
  bytes: number;
  // From the start of the load to Ready.
  readyMs: number;
}

// Notes the moment the text first shows, on the page's wall clock (as DevTools' wallTime), so that
// code the page asks for right after Ready is not counted as before it.
const READY_WATCH = `(function () {
  new MutationObserver(function (changes, observer) {
    if (!document.body || document.body.innerText.indexOf("Ready for calls") < 0) return;
    window.__readyShownAt = performance.timeOrigin + performance.now();
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true, characterData: true });
})();`;

const READY_AT = `new Promise(function (resolve, reject) { var t0 = performance.now();
  (function look() {
    if (window.__readyShownAt) resolve(window.__readyShownAt);
    else if (performance.now() - t0 > 60000) reject("no Ready for calls within 60 s");
    else setTimeout(look, 20); })(); })`;

// Makes the page ready to be measured: the watch in every new document, the network followed, the
// cache off. Once per DevTools connection.
export async function watchScripts(page: DesktopPage): Promise<void> {
  await page.cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: READY_WATCH });
  await page.cdp.send("Network.enable");
  await page.cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
}

// One load of the page at `app` (signed in, the line known to the calling core): a fresh start of
// the page (a new document at the start address) or a reload. `dist` is the folder the program
// serves the front-end from.
export async function scriptsBeforeReady(page: DesktopPage, app: string, dist: string, way: LoadWay): Promise<ScriptsBeforeReady> {
  const fetched: Array<{ path: string; wallMs: number; loaderId: string }> = [];
  // The new document's: what the document before asks for meanwhile (its own code for later) is
  // not counted.
  let document: string | null = null;
  const stop = page.cdp.on("Network.requestWillBeSent", (params) => {
    const request = params.request as { url: string };
    if (!request.url.startsWith(app)) return;
    if (params.type === "Document") document = String(params.loaderId);
    const path = new URL(request.url).pathname;
    if (path.endsWith(".js") || params.type === "Script") fetched.push({ path, wallMs: Number(params.wallTime) * 1000, loaderId: String(params.loaderId) });
  });
  const started = Date.now();
  try {
    if (way === "reload") {
      await page.reload();
    } else {
      await page.navigate("about:blank");
      await page.cdp.send("Network.clearBrowserCache");
      await page.navigate(`${app}/index.html`);
    }
    const readyAt = await page.evaluate<number>(READY_AT);
    if (document === null) throw new Error("DevTools showed no request for the page itself");
    const before = fetched.filter((f) => f.loaderId === document && f.wallMs <= readyAt);
    const files = [...new Set(before.map((f) => f.path))].map((path) => {
      const content = readFileSync(`${dist}${path}`);
      const first = Math.min(...before.filter((f) => f.path === path).map((f) => f.wallMs));
      return { name: path.split("/").pop() ?? path, bytes: content.length, gzip: gzipSync(content, { level: 9 }).length, beforeMs: Math.round(readyAt - first) };
    });
    files.sort((a, b) => b.gzip - a.gzip);
    return {
      files,
      gzip: files.reduce((sum, f) => sum + f.gzip, 0),
      bytes: files.reduce((sum, f) => sum + f.bytes, 0),
      readyMs: Math.round(readyAt - started),
    };
  } finally {
    stop();
  }
}

export function describeFiles(files: ScriptFile[]): string[] {
  const kb = (bytes: number) => (bytes / 1000).toFixed(1);
  return files.map((f) => `    ${kb(f.gzip).padStart(7)} kB gzip  ${kb(f.bytes).padStart(7)} kB  ${f.name} (asked for ${f.beforeMs} ms before Ready)`);
}
