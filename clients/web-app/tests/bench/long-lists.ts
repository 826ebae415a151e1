import { APP, Program, SESSION_KEY, control, log, machineLoad, programPss, sessionFor, startBackend, waitForText } from "./local-program";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";

// A long list in the desktop program (bench/long_lists.sh): a workspace owner with 5,000 contacts
// and more pages through them with "Load more contacts" (or, with --list voicemail, 3,000 missed
// calls in the main line's shared box, paged with "Load more"). Each page is timed from the click
// to the frame after its rows are in the list; the figures are the pages at 50 rows and at the
// last, the page's DOM nodes and the program's PSS once every row is loaded. No DevTools port.
//   tsx long-lists.ts --work DIR [--runs N] [--list contacts|voicemail] LABEL=PROBE,FRONT-END...

const LISTS = {
  contacts: {
    path: "/contacts",
    name: "Contacts",
    button: "Load more contacts",
    reply: "/v1/contacts",
    rows: 5_000,
    seed: (id: string) => [`/__test/workspaces/${id}/many-contacts`, { contacts: 5_000, organizations: 200 }] as const,
  },
  voicemail: {
    path: "/voicemail",
    name: "Open voicemail and missed calls",
    button: "Load more",
    reply: "/call-sessions",
    rows: 3_000,
    seed: (id: string) => [`/__test/workspaces/${id}/long-lists`, { missedCalls: 3_000 }] as const,
  },
};
type ListName = keyof typeof LISTS;

function argument(name: string, fallback?: string): string {
  const at = process.argv.indexOf(name);
  const value = at >= 0 ? process.argv[at + 1] : fallback;
  if (value === undefined) throw new Error(`${name} is needed`);
  return value;
}

// The rows the list holds: every <li> where all are in the page, else what each row says of the
// whole list (aria-setsize).
const rowCount = (list: ListName) => `(function () { var rows = document.querySelectorAll(${JSON.stringify(`ul[aria-label="${LISTS[list].name}"] > li`)});
  var first = rows[0]; var size = first && first.getAttribute("aria-setsize");
  return size ? Number(size) : rows.length; })()`;

// One more page: the time from the click to the next frame after the new rows are there, and
// the part of it after the back-end's reply arrived (the page's own work).
const nextPage = (list: ListName) => `(function () {
  var count = function () { return ${rowCount(list)}; };
  var before = count();
  var button = Array.from(document.querySelectorAll("button")).find(function (b) { return b.textContent.trim() === ${JSON.stringify(LISTS[list].button)}; });
  if (!button) return Promise.resolve(null);
  performance.clearResourceTimings();
  var t0 = performance.now();
  button.click();
  return new Promise(function (resolve, reject) {
    (function look() {
      if (count() > before) requestAnimationFrame(function () { setTimeout(function () {
        var t1 = performance.now();
        var reply = performance.getEntriesByType("resource").filter(function (e) { return e.name.indexOf(${JSON.stringify(LISTS[list].reply)}) >= 0; }).pop();
        resolve([count(), Math.round(t1 - t0), Math.round(t1 - (reply ? reply.responseEnd : t0))]);
      }, 0); });
      else if (performance.now() - t0 > 30000) reject("no new rows");
      else setTimeout(look, 1);
    })();
  });
})()`;

function stats(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)]} ms (${sorted[0]}-${sorted.at(-1)})`;
}

async function main() {
  const work = argument("--work");
  const runs = Number(argument("--runs", "1"));
  const listName = argument("--list", "contacts");
  if (!(listName in LISTS)) throw new Error(`--list: one of ${Object.keys(LISTS).join(", ")}`);
  const list = LISTS[listName as ListName];
  const ROWS = list.rows;
  const setups = process.argv
    .filter((a) => /^[A-Za-z0-9_-]+=/.test(a))
    .map((a) => {
      const [probe, dist] = a.slice(a.indexOf("=") + 1).split(",");
      if (!probe || !dist) throw new Error(`${a}: LABEL=PROBE,FRONT-END`);
      return { label: a.slice(0, a.indexOf("=")), probe, dist: dist.replace(/\/$/, "") };
    });
  const backend = await startBackend(work);
  const lines: string[] = [];
  try {
    for (let round = 0; round < runs; round += 1) {
      for (const setup of setups) {
        const load = await machineLoad();
        const { workspace, users } = await control<SeededWorkspace>(backend.api, "POST", "/__test/workspaces", {});
        const [seedPath, seedBody] = list.seed(workspace.id);
        await control(backend.api, "POST", seedPath, seedBody);
        const program = await Program.start({ probe: setup.probe, dist: setup.dist, work }, `lists-${setup.label}`);
        try {
          const session = await sessionFor(backend.api, users.owner);
          await program.js(`(localStorage.setItem(${JSON.stringify(SESSION_KEY)}, ${JSON.stringify(session)}), true)`);
          await program.load(`${APP}${list.path}`);
          await program.js(waitForText(list.button, 60_000));
          const pages: Array<{ rows: number; ms: number; afterReply: number }> = [];
          for (;;) {
            const page = await program.js<[number, number, number] | null>(nextPage(listName as ListName));
            if (!page) break;
            pages.push({ rows: page[0], ms: page[1], afterReply: page[2] });
            if (page[0] >= ROWS) break;
          }
          const nodes = await program.js<number>(`document.getElementsByTagName("*").length`);
          await new Promise((resolve) => setTimeout(resolve, 10_000));
          const memory = await programPss(program.pid);
          const early = pages.filter((p) => p.rows <= 150);
          const late = pages.filter((p) => p.rows > ROWS - 150);
          const line =
            `${setup.label} ${listName} (${load}): ${pages.length} pages to ${pages.at(-1)?.rows ?? 0} rows; ` +
            `a page at 50 rows ${stats(early.map((p) => p.afterReply))} after the reply (${stats(early.map((p) => p.ms))} from the click), ` +
            `at ${ROWS} rows ${stats(late.map((p) => p.afterReply))} after the reply (${stats(late.map((p) => p.ms))} from the click) (goal <= 60 ms); ` +
            `${nodes} DOM nodes; PSS ${memory.totalMiB.toFixed(1)} MiB (goal <= 300)`;
          log(line);
          lines.push(line);
        } finally {
          await program.quit();
        }
      }
    }
  } finally {
    backend.stop();
  }
  console.log(lines.join("\n"));
}

main().then(
  () => process.exit(0),
  (error: unknown) => {
    console.error(error);
    process.exit(1);
  },
);
