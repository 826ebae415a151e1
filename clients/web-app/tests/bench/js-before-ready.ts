import { DesktopPage } from "../desktop/cdp";
import { type LoadWay, START_UP_SCRIPT_GOAL_BYTES, type ScriptsBeforeReady, describeFiles, scriptsBeforeReady, watchScripts } from "../desktop/scripts-before-ready";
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

function argument(name: string, fallback?: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : fallback;
  if (value === undefined) throw new Error(`${name} is needed`);
  return value;
}

async function measure(program: Program, dist: string): Promise<Record<LoadWay, ScriptsBeforeReady>> {
  const page = await DesktopPage.open(`http://127.0.0.1:${DEVTOOLS_PORT}`, APP);
  try {
    await watchScripts(page);
    // Signed in on the Phone screen with the line ready: the calling core knows the line, as after
    // a restart of the page.
    await page.navigate(`${APP}/phone`);
    await program.js(waitForText("Ready for calls", 60_000));
    return { start: await scriptsBeforeReady(page, APP, dist, "start"), reload: await scriptsBeforeReady(page, APP, dist, "reload") };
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
            const { files, gzip, bytes, readyMs } = measured[way];
            totals.push({ label: build.label, way, gzip });
            const line = `${build.label}, ${way === "start" ? "fresh start" : "reload"}: ${kb(gzip)} kB gzip (${kb(bytes)} kB as served) of JavaScript in ${files.length} files before "Ready for calls" (ready ${readyMs} ms after the load began)`;
            log(line);
            if (round === 0) out.push(line, ...describeFiles(files));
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
  console.log(`goal: at most ${kb(START_UP_SCRIPT_GOAL_BYTES)} kB (${START_UP_SCRIPT_GOAL_BYTES.toLocaleString("en")} bytes) gzip before Ready`);
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
