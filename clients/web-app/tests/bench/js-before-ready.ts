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
// agent: the page is loaded over the program's DevTools port with a stored session; every script
// requested from the navigation until the line shows ready is summed, as served and gzipped
// (zlib level 9), in kB of 1,000 bytes. Run by bench/frontend_load.sh.
//   tsx js-before-ready.ts --probe PATH --work DIR [--runs N] LABEL=DIST...

const DEVTOOLS_PORT = 9333;

interface Fetched {
  url: string;
  wallMs: number;
}

function argument(name: string, fallback?: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : fallback;
  if (value === undefined) throw new Error(`${name} is needed`);
  return value;
}

const READY_WATCH = `(function () {
  new MutationObserver(function (changes, observer) {
    if (!document.body || document.body.innerText.indexOf("Ready for calls") < 0) return;
    window.__readyShownAt = performance.timeOrigin + performance.now();
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true, characterData: true });
})();`;

async function measure(program: Program, dist: string): Promise<{ files: Array<{ name: string; bytes: number; gzip: number }>; readyMs: number }> {
  const page = await DesktopPage.open(`http://127.0.0.1:${DEVTOOLS_PORT}`, APP);
  const fetched: Fetched[] = [];
  page.cdp.on("Network.requestWillBeSent", (params) => {
    const request = params.request as { url: string };
    const path = request.url.startsWith(APP) ? new URL(request.url).pathname : "";
    if (path.endsWith(".js") || params.type === "Script") fetched.push({ url: request.url, wallMs: Number(params.wallTime) * 1000 });
  });
  // Notes the moment the text first shows, so that code the page fetches right after Ready (within
  // a polling interval) is not counted as before it.
  await page.cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: READY_WATCH });
  await page.cdp.send("Network.enable");
  await page.cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  const started = Date.now();
  await page.navigate(`${APP}/phone`);
  // The moment the page shows the line ready, on the page's own clock (wall time).
  const readyAt = await program.js<number>(
    `${waitForText("Ready for calls", 60_000)}.then(function () { return window.__readyShownAt || performance.timeOrigin + performance.now(); })`,
  );
  page.cdp.close();
  const before = fetched.filter((f) => f.wallMs <= readyAt);
  const files = [...new Set(before.map((f) => new URL(f.url).pathname))].map((path) => {
    const bytes = readFileSync(`${dist}${path}`);
    return { name: path.split("/").pop() ?? path, bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  });
  return { files, readyMs: Math.round(readyAt - started) };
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
  try {
    log(await machineLoad());
    for (let round = 0; round < runs; round += 1) {
      for (const build of builds) {
        const { users } = await lineWorkspace(backend.api, phone);
        const program = await Program.start({ probe, dist: build.dist, work, switches: [`--remote-debugging-port=${DEVTOOLS_PORT}`] }, `js-${build.label}`);
        try {
          const session = await sessionFor(backend.api, users.agent);
          await program.js(`(localStorage.setItem(${JSON.stringify(SESSION_KEY)}, ${JSON.stringify(session)}), true)`);
          const { files, readyMs } = await measure(program, build.dist);
          const bytes = files.reduce((s, f) => s + f.bytes, 0);
          const gzip = files.reduce((s, f) => s + f.gzip, 0);
          const line = `${build.label}: ${(gzip / 1000).toFixed(1)} kB gzip (${(bytes / 1000).toFixed(1)} kB as served) of JavaScript in ${files.length} files before "Ready for calls" (ready ${readyMs} ms after the navigation)`;
          log(line);
          if (round === 0) {
            out.push(line);
            for (const f of files.sort((a, b) => b.gzip - a.gzip)) out.push(`    ${(f.gzip / 1000).toFixed(1).padStart(7)} kB gzip  ${(f.bytes / 1000).toFixed(1).padStart(7)} kB  ${f.name}`);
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
  console.log("goal: at most 150 kB (150,000 bytes) gzip before Ready");
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
