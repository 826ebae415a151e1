import { type ChildProcess, execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { durableKeysExpression } from "../browser/support/durable";
import { DesktopPage } from "./cdp";
import { APP, NAV, control, endedReports, eventually } from "./program-page";
import { type OwnProgram, ownFolders, startOwnProgram } from "./program-process";

// What the program keeps when it is killed, or when its disk is full: a program of the test's own
// (own folders and instance socket, DevTools port 9334), with the webview's own calls on the fake
// provider.

const API = "http://127.0.0.1:3000";
const PORT = 9334;
const FAKE_TELEPHONY = `window.__VELMARA_TELEPHONY_TEST__ = { mode: "telnyx-websocket", sdk: "fake" };`;
const NOTICE = "Velmara can't save its data: the disk is full";

let program: OwnProgram | undefined;
let page: DesktopPage | undefined;
// The holder of a mount namespace whose tmpfs outlives each program started in it.
let holder: ChildProcess | undefined;

afterEach(async () => {
  page?.cdp.close();
  page = undefined;
  await program?.kill("SIGKILL");
  program = undefined;
  if (holder && holder.exitCode === null && holder.signalCode === null) {
    const gone = new Promise((r) => holder!.once("exit", r));
    holder.kill("SIGKILL");
    await gone;
  }
  holder = undefined;
});

// A private mount namespace with a small tmpfs over `folder`, held by a process of its own so that
// it stays across the program's restarts; the program starts in it under the wrapper returned.
async function privateDisk(folder: string, size: string): Promise<{ wrapper: string[]; seen: string }> {
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const child = spawn(
    "unshare",
    ["--mount", "--propagation", "private", "--", "sh", "-c", 'mount -t tmpfs -o size=$1,mode=0700 velmara-full "$0" && echo mounted && exec sleep 600', folder, size],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  holder = child;
  await new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the private tmpfs was not mounted within 10 s")), 10_000);
    child.stdout!.on("data", (chunk: Buffer) => {
      if (chunk.toString().includes("mounted")) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the private tmpfs could not be made (${code})`));
    });
  });
  const seen = `/proc/${child.pid}/root${folder}`;
  // Were the tmpfs not there, filling it would fill the machine's disk: the test stops here instead.
  expect(readFileSync(`/proc/${child.pid}/mounts`, "utf8")).toContain(`velmara-full ${folder} tmpfs`);
  return { wrapper: ["nsenter", `--mount=/proc/${child.pid}/ns/mnt`, "--"], seen };
}

// Fills the disk seen at `path` to its last byte.
function fill(path: string): void {
  try {
    execFileSync("dd", ["if=/dev/zero", `of=${path}`, "bs=1M", "count=256"], { stdio: "ignore" });
  } catch {
    // dd ends with "No space left on device": the disk is full.
  }
  for (let i = 0; ; i += 1) {
    try {
      execFileSync("dd", ["if=/dev/zero", `of=${path}.${i}`, "bs=4k", "count=64"], { stdio: "ignore" });
    } catch {
      break;
    }
  }
}

function home(name: string): string {
  const folder = resolve(`${inject("workFolder")}/own-program/${name}`);
  rmSync(folder, { recursive: true, force: true });
  mkdirSync(folder, { recursive: true });
  return folder;
}

async function start(folder: string, wrapper?: string[]): Promise<DesktopPage> {
  program = await startOwnProgram({
    probe: inject("probePath"),
    dist: inject("webDist"),
    home: folder,
    devtoolsPort: PORT,
    log: `${folder}/program.log`,
    wrapper,
  });
  page = await DesktopPage.open(program.devtools, APP);
  return page;
}

async function signIn(p: DesktopPage, user: { email: string; password: string }): Promise<void> {
  await p.cdp.send("Page.addScriptToEvaluateOnNewDocument", { source: FAKE_TELEPHONY });
  await p.navigate(`${APP}/phone`);
  await p.fill("Email", user.email);
  await p.fill("Password", user.password);
  await p.click("button", "Sign in");
  await p.waitForElement("text", "Ready for calls", "main", 20_000);
}

// A call from the fake provider's far end, answered, then ended here.
async function callAndHangUp(p: DesktopPage, seconds = 1): Promise<void> {
  await p.evaluate(`window.__velmaraFakeProvider.ringInbound("+14155550142", { name: "Priya Patel" })`);
  await p.waitForElement("button", "Accept");
  await p.waitFor(
    `(() => { const r = window.__cdpFind("button", "Accept").getBoundingClientRect(); const at = r.x + "," + r.y; const still = window.__acceptAt === at; window.__acceptAt = at; return still; })()`,
    "the incoming-call sheet standing still",
  );
  await p.click("button", "Accept");
  await p.waitForElement("button", "Hang up");
  await new Promise((r) => setTimeout(r, seconds * 1000));
  await p.click("button", "Hang up");
  await p.waitFor(`window.__velmaraTelephony.controller.getState().call.status === "ended"`, "the call's end");
}

// The application with what its session read, not the sign-in screen.
async function signedIn(p: DesktopPage): Promise<void> {
  await p.waitFor(
    `Boolean(window.__cdpFind("link", "Contacts", ${JSON.stringify(NAV)})) || Boolean(window.__cdpFind("heading", "Sign in"))`,
    "the application or the sign-in screen",
    20_000,
  );
  expect(await p.evaluate<boolean>(`Boolean(window.__cdpFind("heading", "Sign in"))`), "the sign-in screen").toBe(false);
}

const RINGTONE_SWITCH = "Ring for incoming calls";

async function openCallAudio(p: DesktopPage): Promise<void> {
  await p.click("link", "Settings", NAV);
  await p.click("link", "Call audio", "nav[aria-label=Settings]");
  await p.waitForElement("label", RINGTONE_SWITCH, "main");
}

async function ringtoneOn(p: DesktopPage): Promise<boolean> {
  return p.evaluate<boolean>(`window.__cdpFind("label", ${JSON.stringify(RINGTONE_SWITCH)}).checked`);
}

async function theme(p: DesktopPage): Promise<string | null> {
  return p.evaluate<string | null>(`document.documentElement.getAttribute("data-theme")`);
}

describe("what the desktop program keeps", () => {
  // The program starts on a full disk, then space returns: the notice goes, and what the person
  // changes after (the theme, and a setting the page keeps in local storage) and the session are
  // there at the next start. It starts the program twice: on a loaded machine it needs more than
  // the usual 120 s.
  it("heals once space returns after a start on a full disk: the notice goes and a later setting and the session are kept", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    const folder = home("full-at-start");
    const disk = await privateDisk(ownFolders(folder).XDG_DATA_HOME, "64m");
    fill(`${disk.seen}/filler`);
    let p = await start(folder, disk.wrapper);
    await signIn(p, users.agent);
    await p.waitForElement("text", NOTICE, "body", 20_000);
    expect(await theme(p)).toBe("light");

    for (const name of readdirSync(disk.seen)) if (name.startsWith("filler")) rmSync(`${disk.seen}/${name}`);
    const freedAt = Date.now();
    await p.waitFor(`!window.__cdpFind("text", ${JSON.stringify(NOTICE)})`, "the notice to go", 5_000);
    console.log(`[ figure ] the full-disk notice went ${((Date.now() - freedAt) / 1000).toFixed(2)} s after space returned`);

    await p.click("button", "Switch to dark theme");
    expect(await theme(p)).toBe("dark");
    // A setting of the page's own beside the theme: the ringtone, on until switched off.
    await openCallAudio(p);
    expect(await ringtoneOn(p)).toBe(true);
    await p.click("text", RINGTONE_SWITCH, "main");
    await p.waitFor(`!window.__cdpFind("label", ${JSON.stringify(RINGTONE_SWITCH)}).checked`, "the ringtone switched off");
    await eventually(
      async () => (await p.evaluate<string[]>(durableKeysExpression("velmara:setting:v1:"))).includes("velmara:setting:v1:velmara.web-app.ringtone.v1"),
      "the ringtone setting on disk",
    );
    // Closed as a person closes it.
    page?.cdp.close();
    page = undefined;
    await program!.kill("SIGTERM");
    program = undefined;

    p = await start(folder, disk.wrapper);
    await signedIn(p);
    await p.waitFor(`document.documentElement.getAttribute("data-theme") === "dark"`, "the dark theme kept", 5_000);
    await openCallAudio(p);
    expect(await ringtoneOn(p), "the ringtone switch after the restart").toBe(false);
    expect(await p.evaluate<boolean>(`Boolean(window.__cdpFind("text", ${JSON.stringify(NOTICE)}))`)).toBe(false);
  }, 180_000);

  it("delivers a call report stored half a second before the program was killed, once it runs again", async () => {
    const { workspace, users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    const folder = home("killed");
    const p = await start(folder);
    await signIn(p, users.agent);
    const signedInAt = Date.now();
    const fault = await control<{ id: string }>("POST", "/__test/faults", {
      path: "/call-reports", method: "POST", userId: users.agent.id, status: 503, body: { error: "unavailable" }, times: null,
    });
    await callAndHangUp(p);
    const prefix = `velmara:pending-call-reports:v1:${encodeURIComponent(JSON.stringify([API, workspace.id, users.agent.id]))}:`;
    await eventually(async () => (await p.evaluate<string[]>(durableKeysExpression(prefix))).length === 1, "the ended report on disk");
    // Stored first, then sent (and tried again): the refused sends may come just after the store.
    const refused = await eventually(async () => {
      const reports = await endedReports(users.agent.id);
      return reports.length > 0 && reports;
    }, "the ended report sent and refused");
    expect(refused.map((r) => r.status)).toEqual(refused.map(() => 503));
    // The session itself is in local storage, which Chromium writes a few seconds late: it has
    // been there long enough. The report has not.
    await new Promise((r) => setTimeout(r, Math.max(500, signedInAt + 10_000 - Date.now())));
    await new Promise((r) => setTimeout(r, 500));
    page?.cdp.close();
    page = undefined;
    await program!.kill("SIGKILL");

    await fetch(`${inject("apiUrl")}/__test/faults/${fault.id}`, { method: "DELETE" });
    const again = await start(folder);
    await again.waitForElement("heading", "Phone", "main", 20_000);
    const delivered = await eventually(
      async () => (await endedReports(users.agent.id)).filter((r) => r.status === 200).length > 0 && endedReports(users.agent.id),
      "the report after the restart",
    );
    expect(delivered.filter((r) => r.status === 200)).toHaveLength(1);
    await eventually(async () => (await again.evaluate<string[]>(durableKeysExpression(prefix))).length === 0, "the report to leave the disk");
  });

  // A tmpfs over the program's data folder, in a mount namespace of the program's own.
  it("says once that the disk is full, still sends the call's report and leaves no half-written diagnostics", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    const folder = home("full-disk");
    const data = ownFolders(folder).XDG_DATA_HOME;
    const p = await start(folder, [
      "unshare", "--mount", "--propagation", "private", "--", "sh", "-c", 'mount -t tmpfs -o size=64m,mode=0700 velmara-full "$0" && exec "$@"', data,
    ]);
    // Seen from here, the program's data folder is under its own root.
    const seen = `/proc/${program!.pid}/root${data}`;
    await p.evaluate(`localStorage.setItem("velmara.web-app.debug", "1"); localStorage.setItem("velmara.web-app.call-diagnostics.v1", "true"); true`);
    await signIn(p, users.agent);
    expect(await p.evaluate<boolean>(`Boolean(window.__cdpFind("text", ${JSON.stringify(NOTICE)}))`)).toBe(false);

    // Only the program's own small disk is filled: were the tmpfs not there, a bounded write fails
    // the test instead of filling the machine's disk.
    expect(readFileSync(`/proc/${program!.pid}/mounts`, "utf8")).toContain(`velmara-full ${data} tmpfs`);
    try {
      execFileSync("dd", ["if=/dev/zero", `of=${seen}/filler`, "bs=1M", "count=128"], { stdio: "ignore" });
    } catch {
      // dd ends with "No space left on device": the disk is full.
    }
    await callAndHangUp(p, 2);
    await p.waitForElement("text", NOTICE, "#call-stage", 20_000);
    expect(await p.evaluate<number>(`[...document.querySelectorAll("[role=alert]")].filter((e) => e.textContent === ${JSON.stringify(NOTICE)}).length`)).toBe(1);
    await eventually(async () => (await endedReports(users.agent.id)).some((r) => r.status === 200), "the report sent all the same");
    // The diagnostics save failed and left nothing.
    const diagnostics = `${seen}/com.velmara.desktop/call-diagnostics`;
    await eventually(async () => p.evaluate<boolean>(`Boolean(document.getElementById("call-diagnostics-download"))`), "the download offered instead");
    expect(existsSync(diagnostics) ? readdirSync(diagnostics, { recursive: true }) : []).toEqual([]);
    // Nor anything of the body that could not come in whole.
    const incoming = `${seen}/com.velmara.desktop/incoming-bodies`;
    expect(existsSync(incoming) ? readdirSync(incoming) : []).toEqual([]);

    const shots = `${inject("workFolder")}/screenshots`;
    mkdirSync(shots, { recursive: true });
    for (const theme of ["light", "dark"]) {
      for (const [width, height] of [[1600, 1000], [1024, 700]] as const) {
        await p.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
        await p.evaluate("document.fonts.ready.then(() => true)");
        writeFileSync(`${shots}/disk-full-notice-${theme}-${width}x${height}.png`, await p.screenshot());
      }
      await p.click("button", theme === "light" ? "Switch to dark theme" : "Switch to light theme");
    }
    await p.cdp.send("Emulation.clearDeviceMetricsOverride");
  });
});
