import {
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
//   tsx memory.ts --work DIR [--runs N] [--idle S] LABEL=PROBE,FRONT-END[,NAME=VALUE...]...
// Each LABEL is a program (its test build), the front-end folder it serves and environment
// settings of its own; they are measured in turn, round after round, so that a busy machine
// weighs on all alike.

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

function breakdown(byProcess: Record<string, number>): string {
  return Object.entries(byProcess)
    .sort((a, b) => b[1] - a[1])
    .map(([kind, value]) => `${kind} ${mib(value)}`)
    .join(", ");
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

const HANG_UP = `(function () { var b = Array.from(document.querySelectorAll(${JSON.stringify(STAGE)} + " button")).find(function (b) { return (b.getAttribute("aria-label") || b.textContent).trim() === "Hang up"; }); if (b) b.click(); return Boolean(b); })()`;

async function measure(setup: Setup, work: string, api: string, phone: Awaited<ReturnType<typeof startLocalPhone>>, idleS: number) {
  const { users } = await lineWorkspace(api, phone);
  const program = await Program.start({ probe: setup.probe, dist: setup.dist, work, env: setup.env }, `memory-${setup.label}`);
  try {
    await signedInAtPhone(program, api, users.owner);
    if (!(await program.js<boolean>(FOCUS_DIALLER))) throw new Error("no dialler");
    await program.pressKey("5");
    await program.js(CLEAR_DIALLER);
    const screens = await visitEveryScreen(program);
    await sleep(idleS * 1000);
    const idle = await programPss(program.pid);
    if (!(await program.js<boolean>(CALL))) throw new Error("the Call button could not be pressed");
    await program.js(waitForText("Connected", 30_000, STAGE));
    await sleep(10_000);
    const call = await programPss(program.pid);
    await program.js(HANG_UP);
    return { screens, idle, call };
  } finally {
    await program.quit();
  }
}

async function main() {
  const work = argument("--work");
  const runs = Number(argument("--runs", "3"));
  const idleS = Number(argument("--idle", "30"));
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
        const { screens, idle, call } = await measure(setup, work, backend.api, phone, idleS);
        results.set(setup.label, [...(results.get(setup.label) ?? []), { idle: idle.totalMiB, call: call.totalMiB }]);
        const line =
          `${setup.label} (round ${round + 1}; ${load}): after ${screens} screens, idle ${mib(idle.totalMiB)} MiB [${breakdown(idle.byProcess)}]; ` +
          `in a call ${mib(call.totalMiB)} MiB [${breakdown(call.byProcess)}]`;
        log(line);
        lines.push(line);
      }
    }
  } finally {
    await phone.stop();
    backend.stop();
  }
  console.log(lines.join("\n"));
  for (const [label, values] of results) {
    const idle = values.map((v) => v.idle).sort((a, b) => a - b);
    const call = values.map((v) => v.call).sort((a, b) => a - b);
    console.log(
      `${label}: PSS after every screen, idle ${mib(idle[0]!)}-${mib(idle.at(-1)!)} MiB (goal <= 220), in a call ${mib(call[0]!)}-${mib(call.at(-1)!)} MiB (goal <= 260), ${values.length} runs`,
    );
  }
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
