import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { durableRemoveExpression } from "../browser/support/durable";
import { DesktopPage } from "./cdp";
import { APP, control, NAV, photograph, POLICY_WATCH } from "./program-page";

const OWNER_ENTRIES = [
  "Phone", "Contacts", "Messages", "Queue", "Live", "Campaigns", "Voicemail & Missed",
  "Numbers & Devices", "Texting", "Phone menus", "Queues", "People", "Numbers", "Disposition sets", "Wrap-up forms",
  "Open wrap-ups", "Reports & Analytics", "Recordings", "Integrations", "Recording & Compliance", "Locations",
  "Audit Log", "AI/Insights", "Settings", "Admin Notifications",
];

let page: DesktopPage;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
});

afterAll(() => page?.cdp.close());

const screenshot = (name: string) => photograph(page, name);

describe("the front-end in the desktop program", () => {
  it("runs in the shell on Chromium 102 and signs the owner in", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    await page.navigate(`${APP}/phone`);
    await page.evaluate(POLICY_WATCH);
    expect(await page.evaluate<string>("navigator.userAgent")).toMatch(/Chrome\/102\./);
    expect(await page.evaluate<string>("typeof window.__VELMARA_DESKTOP__")).toBe("object");
    expect(await page.evaluate<string>("document.title")).toBe("Velmara Softphone");
    await page.waitForElement("heading", "Sign in");
    await page.evaluate("document.fonts.ready.then(() => true)");
    await screenshot("sign-in-light");
    await page.fill("Email", users.owner.email);
    await page.fill("Password", users.owner.password);
    await page.click("button", "Sign in");
    await page.waitForElement("heading", "Phone", "main");
    // The update control shows the program's version once its first check found nothing.
    await page.waitForElement("text", "Version 0.34.0", "header", 20_000);
    expect(await page.evaluate<boolean>("document.fonts.check('14px Inter')")).toBe(true);
    await screenshot("phone-light");
  });

  it("moves through every entry of the navigation", async () => {
    expect(await page.evaluate<string[]>(`[...document.querySelectorAll("${NAV} a")].map((a) => window.__cdpName(a))`)).toEqual(OWNER_ENTRIES);
    for (const name of OWNER_ENTRIES) {
      await page.click("link", name, NAV);
      await page.waitForElement("heading", name === "Settings" ? "Account" : name, "main");
    }
    await page.click("button", "Switch to dark theme");
    await page.click("link", "Campaigns", NAV);
    await page.waitForElement("heading", "Coming soon", "main");
    await screenshot("coming-soon-dark");
    await page.click("link", "Phone", NAV);
    await page.waitForElement("heading", "Phone", "main");
    await screenshot("phone-dark");
    await page.click("button", "Switch to light theme");
  });

  it("hears the real-time service: a published call-session update refreshes the recent calls", async () => {
    const owner = await page.evaluate<{ id: string }>(
      `JSON.parse(localStorage.getItem("velmara.web-app.auth-session.v1")).user`,
    );
    await page.click("link", "Phone", NAV);
    await page.waitForElement("heading", "Recent calls", "main");
    await page.waitForElement("text", "Priya Patel", "main");
    const { id } = await control<{ id: string }>("POST", "/__test/call-sessions", { userId: owner.id, remoteNumber: "+15550002468" });
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(await page.evaluate<boolean>(`Boolean(window.__cdpFind("text", "(555) 000-2468", "main"))`)).toBe(false);
    await control("POST", "/__test/realtime/publish", {
      channel: `user:${owner.id}`,
      data: { type: "cdr.call_session.updated", payload: { callSessionId: id } },
    });
    await page.waitForElement("text", "(555) 000-2468", "main", 10_000);
  });

  it("stages the number of a dial link that a second launch hands to the running window", async () => {
    const program = process.env.VELMARA_DESKTOP_PROGRAM;
    if (!program) throw new Error("VELMARA_DESKTOP_PROGRAM (run.sh --program) must name the desktop program");
    await page.click("link", "Contacts", NAV);
    await page.waitForElement("heading", "Contacts", "main");
    const env: NodeJS.ProcessEnv = { ...process.env };
    if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
    const second = spawn(program, ["velmara:dial?to=%2B13125550142"], { env, stdio: "ignore" });
    const code = await new Promise<number | null>((resolve) => {
      // A launch that found no running window would stay: it must hand over and end at once.
      const timer = setTimeout(() => second.kill("SIGKILL"), 30_000);
      second.on("exit", (exitCode) => {
        clearTimeout(timer);
        resolve(exitCode);
      });
    });
    expect(code).toBe(0);
    await page.waitForElement("heading", "Phone", "main");
    await page.waitFor(`document.getElementById("dial-number")?.value === "(312) 555-0142"`, "the dialler to hold the link's number");
    await screenshot("dial-link-staged-light");
  });

  it("shows Keyboard shortcuts, Call handling and Click to dial in both themes", async () => {
    const pages: Array<[string, string, string]> = [
      ["Keyboard shortcuts", "Shortcuts for Linux in the Velmara desktop app.", "shortcuts"],
      ["Call handling", "Voicemail greeting", "call-handling"],
      ["Click to dial", "Links that start with velmara:dial open in this window with the number in the dialler.", "click-to-dial"],
    ];
    await page.click("link", "Settings", NAV);
    await page.waitForElement("heading", "Account", "main");
    for (const theme of ["light", "dark"]) {
      for (const [link, text, name] of pages) {
        await page.click("link", link, "nav[aria-label=Settings]");
        await page.waitForElement("heading", link, "main");
        await page.waitForElement("text", text, "main");
        await screenshot(`${name}-${theme}`);
      }
      await page.click("button", theme === "light" ? "Switch to dark theme" : "Switch to light theme");
    }
    await page.click("link", "Phone", NAV);
    await page.waitForElement("heading", "Phone", "main");
  });

  it("keeps the session across a reload and signs out", async () => {
    await page.reload();
    await page.evaluate(POLICY_WATCH);
    await page.waitForElement("heading", "Phone", "main");
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
  });

  // Needs the program's google_sign_in command and its test browser (the sign-in work).
  it.skipIf(inject("googlePlan") === null)("signs in with Google through the system browser", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    const code = `4/desktop-${Math.random().toString(36).slice(2)}`;
    await control("POST", "/__test/google-codes", { code, email: users.agent.email });
    writeFileSync(inject("googlePlan") as string, JSON.stringify([{ visit: `code=${encodeURIComponent(code)}` }]));
    await page.waitForElement("heading", "Sign in");
    await page.click("button", "Continue with Google");
    await page.waitForElement("text", "Complete sign-in in your browser…");
    await screenshot("google-waiting-light");
    await page.waitForElement("heading", "Phone", "main", 60_000);
    const { requests } = await control<{ requests: { path: string; status: number }[] }>("GET", "/__test/requests?path=/auth/google");
    expect(requests.map((r) => r.status)).toEqual([200]);
    expect(await page.evaluate<string[]>(`[...document.querySelectorAll("${NAV} a")].map((a) => window.__cdpName(a))`)).not.toContain("Live");
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
  });

  // The webview's own calls on the fake provider (real WebRTC inside the page), recorded for
  // diagnosis: the program writes the bundle as a folder under its data folder. The first-word
  // hold's worklet loads from the program's own scheme, under its content policy.
  it("writes a recorded call's diagnostics into a folder under the data folder", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", { features: { firstWordHold: true } });
    const { identifier } = await page.cdp.send<{ identifier: string }>("Page.addScriptToEvaluateOnNewDocument", {
      source: `window.__VELMARA_TELEPHONY_TEST__ = { mode: "telnyx-websocket", sdk: "fake" };`,
    });
    const base = `${process.env.XDG_DATA_HOME}/com.velmara.desktop/call-diagnostics`;
    const before = new Set(existsSync(base) ? readdirSync(base) : []);
    try {
      await page.evaluate(`localStorage.setItem("velmara.web-app.debug", "1"); localStorage.setItem("velmara.web-app.call-diagnostics.v1", "true"); true`);
      await page.navigate(`${APP}/phone`);
      await page.evaluate(POLICY_WATCH);
      await page.fill("Email", users.agent.email);
      await page.fill("Password", users.agent.password);
      await page.click("button", "Sign in");
      await page.waitForElement("text", "Ready for calls", "main", 20_000);
      await page.waitFor(`window.__velmaraTelephony.adapter.capabilities.firstWordHold.hooks?.enabled()`, "the first-word hold's feature");
      await page.evaluate(`window.__velmaraFakeProvider.delayMedia(800); window.__velmaraFakeProvider.ringInbound("+14155550142", { name: "Priya Patel" })`);
      // The sheet slides in: click Accept once it stands still.
      await page.waitForElement("button", "Accept");
      await page.waitFor(
        `(() => { const r = window.__cdpFind("button", "Accept").getBoundingClientRect(); const at = r.x + "," + r.y + "," + r.width; const still = window.__acceptAt === at; window.__acceptAt = at; return still; })()`,
        "the incoming-call sheet standing still",
      );
      await page.click("button", "Accept");
      await page.waitForElement("button", "Hang up");
      await page.waitFor(`window.__velmaraTelephony.controller.getState().call.audioPath === "open"`, "the first-word hold's release", 10_000);
      expect(await page.evaluate(`window.__velmaraTelephony.controller.getState().call.firstWordHold`)).toEqual({ outcome: "held" });
      // A few seconds of call, so the microphone's recording holds some audio.
      await page.waitFor(
        `Date.now() - Date.parse(window.__velmaraTelephony.controller.getState().call.connectedAt) > 3000`,
        "three seconds of call",
      );
      await screenshot("call-connected-light");
      await page.click("button", "Hang up");
      await page.waitFor(`window.__velmaraTelephony.controller.getState().call.status === "ended"`, "the call's end");

      let folders: string[] = [];
      for (let i = 0; i < 100 && folders.length === 0; i += 1) {
        folders = existsSync(base) ? readdirSync(base).filter((name) => !before.has(name)) : [];
        if (folders.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
      }
      expect(folders).toHaveLength(1);
      const folder = `${base}/${folders[0]}`;
      const manifest = JSON.parse(readFileSync(`${folder}/manifest.json`, "utf8")) as { callId: string; startedAt: string; appVersion: string; recordings: Array<{ file: string; mimeType: string }> };
      expect(folders[0]).toBe(`${manifest.startedAt.replace(/[^A-Za-z0-9-]/g, "-")}-${manifest.callId.replace(/[^A-Za-z0-9-]/g, "-")}`);
      // The product's version and the commit the front-end was built from.
      expect(manifest.appVersion).toMatch(/^\d+\.\d+\.\d+ \([0-9a-f]{12}\)$/);
      // Chromium 102 records WebM.
      expect(manifest.recordings.map((r) => r.file)).toEqual(["outgoing-0.webm", "incoming-1.webm"]);
      expect(readdirSync(folder).sort()).toEqual(["incoming-1.webm", "manifest.json", "outgoing-0.webm", "stats.json"]);
      // The rig plays no sound, so only the microphone's side is sure to hold audio here; the
      // browser tests check both sides.
      expect(statSync(`${folder}/outgoing-0.webm`).size).toBeGreaterThan(2_000);
      for (const name of readdirSync(folder)) expect(statSync(`${folder}/${name}`).mode & 0o777, name).toBe(0o600);
      const stats = JSON.parse(readFileSync(`${folder}/stats.json`, "utf8")) as { events: Array<{ name: string }> };
      expect(stats.events.map((e) => e.name)).toEqual(expect.arrayContaining(["accept-click", "first-word-hold-release", "hangup"]));

      // The switch, shown in Call audio while the debug toggle is on, in both themes.
      await page.click("link", "Settings", NAV);
      await page.click("link", "Call audio", "nav[aria-label=Settings]");
      await page.waitForElement("text", "Capture call audio diagnostics", "main");
      await screenshot("call-audio-diagnostics-light");
      await page.click("button", "Switch to dark theme");
      await screenshot("call-audio-diagnostics-dark");
      await page.click("button", "Switch to light theme");
    } finally {
      await page.cdp.send("Page.removeScriptToEvaluateOnNewDocument", { identifier });
      await page.evaluate(`localStorage.removeItem("velmara.web-app.call-diagnostics.v1"); localStorage.removeItem("velmara.web-app.debug"); true`);
      await page.evaluate(durableRemoveExpression(["velmara:setting:v1:velmara.web-app.call-diagnostics.v1", "velmara:setting:v1:velmara.web-app.debug"]));
    }
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
  });

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
