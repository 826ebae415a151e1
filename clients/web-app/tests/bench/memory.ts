import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { CdpSession } from "../desktop/cdp";
import { promisify } from "node:util";
import {
  APP,
  Program,
  lineWorkspace,
  log,
  machineLoad,
  openScreen,
  programPss,
  signedInAtPhone,
  startBackend,
  startLocalPhone,
  waitForText,
} from "./local-program";

// The desktop program's memory as a person uses it (bench/desktop_memory.sh): signed in as a
// workspace owner of the local profile, every screen of the navigation and of Settings opened
// once, back on Phone and left idle, then in a call to the local far end (an echo). PSS summed
// over the program and every process under it, from /proc/<pid>/smaps_rollup; no DevTools port.
//   tsx memory.ts --work DIR [--runs N] [--idle S] [--private-webengine DIR] [--smaps DIR] LABEL=PROBE,FRONT-END[,NAME=VALUE...]...
// With --private-webengine every program runs on the copies of Qt's libraries, the webview's helper
// program and its resources in DIR (bench/desktop_memory.sh makes them): no other program on the
// machine maps those pages, so PSS does not share them out to other webview programs. With --smaps
// every process's /proc/<pid>/smaps is kept there, idle and in the call, for a closer look.
// Each LABEL is a program (its test build), the front-end folder it serves and environment
// settings of its own; they are measured in turn, round after round, so that a busy machine
// weighs on all alike. With --minimal the first program also serves a page of one paragraph in
// every round (idle only): what the webview itself costs, measured beside the application.
// With --calls N, after the last round the first program places N calls to the echo, one after
// the other, and its PSS and the page's JavaScript heap are read at every tenth, garbage collected
// first (over a DevTools port, which this series alone opens).

const run = promisify(execFile);
const DEVTOOLS_PORT = 9334;
const MINIMAL_PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Velmara</title></head><body><div id="root"><p>A minimal page.</p></div></body></html>`;
const TEST_NUMBER = "+15550100100";
const STAGE = "section[aria-label='Current call']";

interface Setup {
  label: string;
  probe: string;
  dist: string;
  env: Record<string, string>;
}

function argument(name: string, fallback?: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : fallback;
  if (value === undefined) throw new Error(`${name} is needed`);
  return value;
}

function setups(): Setup[] {
  return process.argv
    .filter((a) => /^[A-Za-z0-9_-]+=/.test(a))
    .map((a) => {
      const label = a.slice(0, a.indexOf("="));
      const [probe, dist, ...settings] = a.slice(a.indexOf("=") + 1).split(",");
      if (!probe || !dist) throw new Error(`${a}: LABEL=PROBE,FRONT-END[,NAME=VALUE...]`);
      const env = Object.fromEntries(settings.map((s) => [s.slice(0, s.indexOf("=")), s.slice(s.indexOf("=") + 1)]));
      return { label, probe, dist: dist.replace(/\/$/, ""), env };
    });
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function mib(value: number): string {
  return value.toFixed(1);
}

type Pss = Awaited<ReturnType<typeof programPss>>;

// By process kind, largest first, each split into anonymous memory and pages of files.
function breakdown(pss: Pss): string {
  return Object.entries(pss.byProcess)
    .sort((a, b) => b[1] - a[1])
    .map(([kind, value]) => {
      const split = pss.byMapping[kind];
      return split ? `${kind} ${mib(value)} (anon ${mib(split.anon)}, file ${mib(split.file)})` : `${kind} ${mib(value)}`;
    })
    .join(", ");
}

// The page's JavaScript heap (its V8 isolate, in the renderer), used of allocated, in MiB.
const JS_HEAP = `(function () { var m = performance.memory; return m ? [m.usedJSHeapSize / 1048576, m.totalJSHeapSize / 1048576] : null; })()`;

// Every mapping of every process of the program, for a closer look: /proc/<pid>/smaps of each,
// named by process kind and pid, in FOLDER (the last round's).
async function keepSmaps(rootPid: number, folder: string): Promise<void> {
  mkdirSync(folder, { recursive: true });
  const { stdout } = await run("ps", ["-e", "-o", "pid=,ppid="]);
  const children = new Map<number, number[]>();
  for (const line of stdout.trim().split("\n")) {
    const [pid, ppid] = line.trim().split(/\s+/).map(Number);
    children.set(ppid!, [...(children.get(ppid!) ?? []), pid!]);
  }
  for (const queue = [rootPid]; queue.length; ) {
    const pid = queue.shift()!;
    queue.push(...(children.get(pid) ?? []));
    try {
      const kind = pid === rootPid ? "program" : (/--type=([^\s\0]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, "utf8"))?.[1] ?? "other");
      writeFileSync(`${folder}/${kind}-${pid}.smaps`, readFileSync(`/proc/${pid}/smaps`, "utf8"));
    } catch {
      // Ended meanwhile.
    }
  }
}

function privateWebengine(dir: string | undefined): Record<string, string> {
  if (!dir) return {};
  return {
    LD_LIBRARY_PATH: `${dir}/lib`,
    QTWEBENGINEPROCESS_PATH: `${dir}/QtWebEngineProcess`,
    QTWEBENGINE_RESOURCES_PATH: `${dir}/resources`,
    QTWEBENGINE_LOCALES_PATH: `${dir}/locales`,
  };
}

// Every address the main navigation and the Settings list lead to, in their order.
const LINKS = (scope: string) => `Array.from(document.querySelectorAll(${JSON.stringify(scope)} + " a[href]")).map(function (a) { return a.getAttribute("href"); })`;

async function visitEveryScreen(program: Program): Promise<number> {
  const main = await program.js<string[]>(LINKS("nav[aria-label=Main]"));
  let visited = 0;
  for (const path of main) {
    await program.js(openScreen(path));
    visited += 1;
    if (path === "/settings") {
      for (const page of await program.js<string[]>(LINKS("nav[aria-label=Settings]"))) {
        await program.js(openScreen(page));
        visited += 1;
      }
    }
  }
  await program.js(openScreen("/phone"));
  return visited;
}

// Types the number into the dialler as a keyboard would (React hears the input event) and calls.
const CALL = `(function () {
  var field = document.querySelector('input[aria-label="Number to call"]') || Array.from(document.querySelectorAll("input")).find(function (i) { return i.labels && Array.from(i.labels).some(function (l) { return l.textContent.trim() === "Number to call"; }); });
  var set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  set.call(field, ${JSON.stringify(TEST_NUMBER)});
  field.dispatchEvent(new Event("input", { bubbles: true }));
  return new Promise(function (resolve) { setTimeout(function () {
    var call = Array.from(document.querySelectorAll("button")).find(function (b) { return b.textContent.trim() === "Call" && !b.disabled; });
    if (!call) { resolve(false); return; }
    call.click(); resolve(true); }, 200); });
})()`;

// A person's first key in the dialler: a real key press plays its tone (and lets the page's sounds
// start), as it does for anyone who uses the program; then the dialler is emptied again.
const FOCUS_DIALLER = `(function () { var f = document.querySelector('input[aria-label="Number to call"]') || Array.from(document.querySelectorAll("input")).find(function (i) { return i.labels && Array.from(i.labels).some(function (l) { return l.textContent.trim() === "Number to call"; }); }); f.focus(); return Boolean(f); })()`;
const CLEAR_DIALLER = `(function () { var f = document.activeElement; var set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set; set.call(f, ""); f.dispatchEvent(new Event("input", { bubbles: true })); return true; })()`;

const STAGE_GONE = `new Promise(function (resolve, reject) { var t0 = performance.now(); (function look() {
  if (!document.querySelector(${JSON.stringify(STAGE)})) resolve(true);
  else if (performance.now() - t0 > 30000) reject("the call stage stayed");
  else setTimeout(look, 50); })(); })`;

const HANG_UP = `(function () { var b = Array.from(document.querySelectorAll(${JSON.stringify(STAGE)} + " button")).find(function (b) { return (b.getAttribute("aria-label") || b.textContent).trim() === "Hang up"; }); if (b) b.click(); return Boolean(b); })()`;

async function measure(
  setup: Setup,
  work: string,
  api: string,
  phone: Awaited<ReturnType<typeof startLocalPhone>>,
  idleS: number,
  isolation: Record<string, string>,
  smaps: string | undefined,
) {
  const { users } = await lineWorkspace(api, phone);
  const env = { ...isolation, ...setup.env };
  const program = await Program.start({ probe: setup.probe, dist: setup.dist, work, env }, `memory-${setup.label}`);
  try {
    await signedInAtPhone(program, api, users.owner);
    if (!(await program.js<boolean>(FOCUS_DIALLER))) throw new Error("no dialler");
    await program.pressKey("5");
    await program.js(CLEAR_DIALLER);
    const screens = await visitEveryScreen(program);
    await sleep(idleS * 1000);
    const idle = await programPss(program.pid);
    if (smaps) await keepSmaps(program.pid, `${smaps}/${setup.label}-idle`);
    const jsHeap = await program.js<[number, number] | null>(JS_HEAP);
    if (!(await program.js<boolean>(CALL))) throw new Error("the Call button could not be pressed");
    await program.js(waitForText("Connected", 30_000, STAGE));
    await sleep(10_000);
    const call = await programPss(program.pid);
    if (smaps) await keepSmaps(program.pid, `${smaps}/${setup.label}-call`);
    await program.js(HANG_UP);
    return { screens, idle, call, jsHeap };
  } finally {
    await program.quit();
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

// The program serving a page of one paragraph, idle.
async function measureMinimal(setup: Setup, work: string, idleS: number, isolation: Record<string, string>) {
  const dist = `${work}/minimal-page`;
  mkdirSync(dist, { recursive: true });
  writeFileSync(`${dist}/index.html`, MINIMAL_PAGE);
  const program = await Program.start({ probe: setup.probe, dist, work, env: { ...isolation, ...setup.env } }, "memory-minimal");
  try {
    await sleep(idleS * 1000);
    return await programPss(program.pid);
  } finally {
    await program.quit();
  }
}

// What the page holds beside its heap: documents, nodes (detached ones too), listeners.
async function pageCounters(cdp: CdpSession): Promise<string> {
  const { metrics } = await cdp.send<{ metrics: Array<{ name: string; value: number }> }>("Performance.getMetrics");
  const wanted = ["Documents", "Frames", "JSEventListeners", "Nodes", "LayoutObjects", "MediaKeySessions", "AudioHandlers", "Resources", "ContextLifecycleStateObservers", "V8PerContextDatas", "WorkerGlobalScopes", "UACSSResources", "RTCPeerConnections", "ResourceFetchers", "AdSubframes", "DetachedScriptStates", "ArrayBufferContents"];
  return metrics
    .filter((m) => wanted.includes(m.name))
    .map((m) => `${m.name} ${m.value}`)
    .join(", ");
}

// A heap snapshot of the page, for a diff between two points of the series.
async function keepHeapSnapshot(cdp: CdpSession, path: string): Promise<void> {
  const chunks: string[] = [];
  const stop = cdp.on("HeapProfiler.addHeapSnapshotChunk", (p) => chunks.push(String(p.chunk)));
  try {
    await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  } finally {
    stop();
  }
  mkdirSync(path.slice(0, path.lastIndexOf("/")), { recursive: true });
  writeFileSync(path, chunks.join(""));
}

// Calls to the echo one after the other; PSS and the page's heap at every tenth call, after a
// garbage collection.
async function measureCalls(
  setup: Setup,
  work: string,
  api: string,
  phone: Awaited<ReturnType<typeof startLocalPhone>>,
  calls: number,
  isolation: Record<string, string>,
  smaps: string | undefined,
  snapshots: string | undefined,
) {
  const { users } = await lineWorkspace(api, phone);
  const env = { ...isolation, ...setup.env };
  const program = await Program.start({ probe: setup.probe, dist: setup.dist, work, env, switches: [`--remote-debugging-port=${DEVTOOLS_PORT}`] }, `calls-${setup.label}`);
  const readings: string[] = [];
  try {
    await signedInAtPhone(program, api, users.owner);
    // Only the garbage collection over DevTools: with the page's console or network followed,
    // DevTools itself would keep what the page logs at every call.
    const cdp = await CdpSession.connect(`http://127.0.0.1:${DEVTOOLS_PORT}`, APP);
    try {
      await cdp.send("HeapProfiler.enable");
      await cdp.send("Performance.enable");
      for (let call = 1; call <= calls; call += 1) {
        if (!(await program.js<boolean>(CALL))) throw new Error(`call ${call}: the Call button could not be pressed`);
        await program.js(waitForText("Connected", 30_000, STAGE));
        await sleep(2_000);
        await program.js(HANG_UP);
        await program.js(STAGE_GONE);
        if (call % 10 !== 0) continue;
        await sleep(3_000);
        await cdp.send("HeapProfiler.collectGarbage");
        await cdp.send("HeapProfiler.collectGarbage");
        const pss = await programPss(program.pid);
        const heap = await program.js<[number, number] | null>(JS_HEAP);
        const nodes = await program.js<number>("document.getElementsByTagName('*').length");
        const counters = await pageCounters(cdp);
        if (smaps) await keepSmaps(program.pid, `${smaps}/${setup.label}-call-${call}`);
        if (snapshots && (call === 10 || call === 30)) await keepHeapSnapshot(cdp, `${snapshots}/call-${call}.heapsnapshot`);
        const load = await machineLoad();
        const line = `${setup.label}: after call ${call} (${load}): PSS ${mib(pss.totalMiB)} MiB [${breakdown(pss)}]; page's JavaScript heap ${heap ? mib(heap[0]) : "?"} MiB; ${nodes} elements; ${counters}`;
        log(line);
        readings.push(line);
      }
    } finally {
      cdp.close();
    }
  } finally {
    await program.quit();
  }
  return readings;
}

async function main() {
  const work = argument("--work");
  const runs = Number(argument("--runs", "3"));
  const idleS = Number(argument("--idle", "30"));
  const isolation = privateWebengine(process.argv.includes("--private-webengine") ? argument("--private-webengine") : undefined);
  const smaps = process.argv.includes("--smaps") ? argument("--smaps") : undefined;
  const minimal = process.argv.includes("--minimal");
  const calls = Number(argument("--calls", "0"));
  const snapshots = process.argv.includes("--snapshots") ? argument("--snapshots") : undefined;
  const all = setups();
  if (all.length === 0) throw new Error("name at least one program as LABEL=PROBE,FRONT-END");
  const backend = await startBackend(work);
  const phone = await startLocalPhone(work);
  const results = new Map<string, Array<{ idle: number; call: number }>>();
  const lines: string[] = [];
  try {
    for (let round = 0; round < runs; round += 1) {
      for (const setup of all) {
        const load = await machineLoad();
        const { screens, idle, call, jsHeap } = await measure(setup, work, backend.api, phone, idleS, isolation, smaps);
        results.set(setup.label, [...(results.get(setup.label) ?? []), { idle: idle.totalMiB, call: call.totalMiB }]);
        const heap = jsHeap ? `; page's JavaScript heap ${mib(jsHeap[0])} of ${mib(jsHeap[1])} MiB` : "";
        const line =
          `${setup.label} (round ${round + 1}; ${load}): after ${screens} screens, idle ${mib(idle.totalMiB)} MiB [${breakdown(idle)}]${heap}; ` +
          `in a call ${mib(call.totalMiB)} MiB [${breakdown(call)}]`;
        log(line);
        lines.push(line);
      }
      if (minimal) {
        const load = await machineLoad();
        const idle = await measureMinimal(all[0]!, work, idleS, isolation);
        results.set("minimal-page", [...(results.get("minimal-page") ?? []), { idle: idle.totalMiB, call: Number.NaN }]);
        const line = `minimal-page (round ${round + 1}; ${load}): idle ${mib(idle.totalMiB)} MiB [${breakdown(idle)}]`;
        log(line);
        lines.push(line);
      }
    }
    if (calls > 0) lines.push(...(await measureCalls(all[0]!, work, backend.api, phone, calls, isolation, smaps, snapshots)));
  } finally {
    await phone.stop();
    backend.stop();
  }
  console.log(lines.join("\n"));
  for (const [label, values] of results) {
    const idle = values.map((v) => v.idle).sort((a, b) => a - b);
    const call = values.map((v) => v.call).filter((v) => !Number.isNaN(v)).sort((a, b) => a - b);
    const inCall = call.length ? `, in a call median ${mib(median(call))} MiB (${mib(call[0]!)}-${mib(call.at(-1)!)}; goal < 250)` : "";
    console.log(`${label}: PSS after every screen, idle median ${mib(median(idle))} MiB (${mib(idle[0]!)}-${mib(idle.at(-1)!)}; goal < 200)${inCall}, ${values.length} runs`);
  }
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
