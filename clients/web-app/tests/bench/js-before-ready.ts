import { readFileSync } from "node:fs";
import { gzipSync } from "node:zlib";
import { DesktopPage } from "../desktop/cdp";
import {
  APP,
  Program,
  SESSION_KEY,
  lineWorkspace,
  log,
  machineLoad,
  sessionFor,
  startBackend,
  startLocalPhone,
  waitForText,
} from "./local-program";

// How much JavaScript the desktop program's page fetches before "Ready for calls" for a signed-in
// agent, as the page loads it: every script request (DevTools' Network.requestWillBeSent, the
// cache off) that starts before the text first shows, over a reload of the Phone screen and over a
// fresh start of the page (a new document at the program's start address, the line already known
// to the calling core as after a restart of the page), each file counted once as served and
// gzipped (zlib level 9), in kB of 1,000 bytes. Run by bench/frontend_load.sh.
//   tsx js-before-ready.ts --probe PATH --work DIR [--runs N] LABEL=DIST...

const DEVTOOLS_PORT = 9333;
const START_PAGE = `${APP}/index.html`;
export const GOAL_BYTES = 150_000;

interface Fetched {
  url: string;
  wallMs: number;
  // The document the request is for (DevTools' loader id).
  loaderId: string;
}

function argument(name: string, fallback?: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : fallback;
  if (value === undefined) throw new Error(`${name} is needed`);
  return value;
}

// Notes the moment the text first shows (on the page's wall clock, as DevTools' wallTime), so
// that code the page fetches right after Ready is not counted as before it.
const READY_WATCH = `(function () {
  new MutationObserver(function (changes, observer) {
    if (!document.body || document.body.innerText.indexOf("Ready for calls") < 0) return;
    window.__readyShownAt = performance.timeOrigin + performance.now();
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true, characterData: true });
})();`;

type Way = "reload" | "start";

interface Measured {
  // Each file with how long before Ready it was asked for.
  files: Array<{ name: string; bytes: number; gzip: number; beforeMs: number }>;
  readyMs: number;
}

// One load of the page the given way, the scripts requested before Ready.
async function measureOnce(page: DesktopPage, program: Program, dist: string, way: Way): Promise<Measured> {
  const fetched: Fetched[] = [];
  // The new document's: what the document before asks for meanwhile (its own code for later) is
  // not counted.
  let document: string | null = null;
  const stop = page.cdp.on("Network.requestWillBeSent", (params) => {
    const request = params.request as { url: string };
    if (!request.url.startsWith(APP)) return;
    if (params.type === "Document") document = String(params.loaderId);
    const path = new URL(request.url).pathname;
    if (path.endsWith(".js") || params.type === "Script") fetched.push({ url: request.url, wallMs: Number(params.wallTime) * 1000, loaderId: String(params.loaderId) });
  });
  const started = Date.now();
  try {
    if (way === "reload") {
      await page.reload();
    } else {
      await page.navigate("about:blank");
      await page.cdp.send("Network.clearBrowserCache");
      await page.navigate(START_PAGE);
    }
    const readyAt = await program.js<number>(
      `${waitForText("Ready for calls", 60_000)}.then(function () { return window.__readyShownAt || performance.timeOrigin + performance.now(); })`,
    );
    if (document === null) throw new Error("DevTools showed no request for the page itself");
    const before = fetched.filter((f) => f.loaderId === document && f.wallMs <= readyAt);
    const files = [...new Set(before.map((f) => new URL(f.url).pathname))].map((path) => {
      const bytes = readFileSync(`${dist}${path}`);
      const first = Math.min(...before.filter((f) => new URL(f.url).pathname === path).map((f) => f.wallMs));
      return { name: path.split("/").pop() ?? path, bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length, beforeMs: Math.round(readyAt - first) };
    });
    return { files, readyMs: Math.round(readyAt - started) };
  } finally {
    stop();
  }
}

async function measure(program: Program, dist: string): Promise<Record<Way, Measured>> {
  const page = await DesktopPage.open(`http://127.0.0.1:${DEVTOOLS_PORT}`, APP);
  try {
    await page.cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: READY_WATCH });
    await page.cdp.send("Network.enable");
    await page.cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
    // Signed in on the Phone screen with the line ready: the calling core knows the line, as after
    // a restart of the page.
    await page.navigate(`${APP}/phone`);
    await program.js(waitForText("Ready for calls", 60_000));
    return { start: await measureOnce(page, program, dist, "start"), reload: await measureOnce(page, program, dist, "reload") };
  } finally {
    page.cdp.close();
  }
}

function kb(bytes: number): string {
  return (bytes / 1000).toFixed(1);
}

async function main() {
  const probe = argument("--probe");
  const work = argument("--work");
  const runs = Number(argument("--runs", "3"));
  const builds = process.argv.filter((a) => /^[A-Za-z0-9_-]+=/.test(a)).map((a) => {
    const [label, dist] = [a.slice(0, a.indexOf("=")), a.slice(a.indexOf("=") + 1)];
    return { label, dist: dist.replace(/\/$/, "") };
  });
  if (builds.length === 0) throw new Error("name at least one front-end build as LABEL=FOLDER");

  const backend = await startBackend(work);
  const phone = await startLocalPhone(work);
  const out: string[] = [];
  const totals: Array<{ label: string; way: string; gzip: number }> = [];
  try {
    log(await machineLoad());
    for (let round = 0; round < runs; round += 1) {
      for (const build of builds) {
        const { users } = await lineWorkspace(backend.api, phone);
        const program = await Program.start({ probe, dist: build.dist, work, switches: [`--remote-debugging-port=${DEVTOOLS_PORT}`] }, `js-${build.label}`);
        try {
          const session = await sessionFor(backend.api, users.agent);
          await program.js(`(localStorage.setItem(${JSON.stringify(SESSION_KEY)}, ${JSON.stringify(session)}), true)`);
          const measured = await measure(program, build.dist);
          for (const way of ["start", "reload"] as const) {
            const { files, readyMs } = measured[way];
            const bytes = files.reduce((sum, f) => sum + f.bytes, 0);
            const gzip = files.reduce((sum, f) => sum + f.gzip, 0);
            totals.push({ label: build.label, way, gzip });
            const line = `${build.label}, ${way === "start" ? "fresh start" : "reload"}: ${kb(gzip)} kB gzip (${kb(bytes)} kB as served) of JavaScript in ${files.length} files before "Ready for calls" (ready ${readyMs} ms after the load began)`;
            log(line);
            if (round === 0) {
              out.push(line);
              for (const f of files.sort((a, b) => b.gzip - a.gzip)) out.push(`    ${kb(f.gzip).padStart(7)} kB gzip  ${kb(f.bytes).padStart(7)} kB  ${f.name} (asked for ${f.beforeMs} ms before Ready)`);
            }
          }
        } finally {
          await program.quit();
        }
      }
    }
  } finally {
    await phone.stop();
    backend.stop();
  }
  console.log(out.join("\n"));
  for (const build of builds) {
    for (const way of ["start", "reload"]) {
      const all = totals.filter((t) => t.label === build.label && t.way === way).map((t) => t.gzip).sort((a, b) => a - b);
      if (all.length === 0) continue;
      const median = all[Math.floor(all.length / 2)]!;
      console.log(`${build.label}, ${way === "start" ? "fresh start" : "reload"}: median ${kb(median)} kB gzip before Ready (${kb(all[0]!)}-${kb(all.at(-1)!)} over ${all.length} runs)`);
    }
  }
  console.log(`goal: at most ${kb(GOAL_BYTES)} kB (${GOAL_BYTES.toLocaleString("en")} bytes) gzip before Ready`);
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
