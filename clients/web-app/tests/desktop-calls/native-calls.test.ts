import { execFile } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { afterAll, afterEach, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { durableKeysExpression } from "../browser/support/durable";
import { START_UP_SCRIPT_GOAL_BYTES, describeFiles, scriptsBeforeReady, watchScripts } from "../desktop/scripts-before-ready";
import { DesktopPage } from "../desktop/cdp";
import { control, endedReports, eventually } from "../desktop/program-page";
import { type OwnProgram, startOwnProgram } from "../desktop/program-process";
import {
  audioHelpers,
  Baresip,
  chordStretches,
  newestBaresipRecording,
  programPid,
  startSpeakerCapture,
  recordSpeaker,
  registeredContacts,
  rigEnv,
  routeNumberToBaresip,
  SippFarEnd,
  speakerHears,
  strongestPitch,
  toneSeen,
} from "./rig-peers";

// The native-core mode in the real desktop program: the page drives the calling core through the
// bridge; the line registers at kamailio over WebSocket and calls go to and come from baresip, with
// audio both ways through a private PulseAudio (microphone tone in, baresip's tone out).

const run = promisify(execFile);
const APP = "velmara-app://localhost";
const STAGE = "section[aria-label='Current call']";
const SHEET = "[role=dialog]";
const BARESIP_NUMBER = "+15550100100";
// sipp, ringing and never answering.
const RINGING_NUMBER = "+15550100101";
// The line's password in a developer key file, where the desktop resolves the line's credential
// reference (its folder also marks the repository's root).
const KEY_FILE = fileURLToPath(new URL(`../../../../infra/.dev-keys/desktop-call-test-${process.pid}.env`, import.meta.url));

let page: DesktopPage;

async function screenshot(name: string): Promise<void> {
  const folder = `${inject("workFolder")}/screenshots`;
  mkdirSync(folder, { recursive: true });
  writeFileSync(`${folder}/${name}.png`, await page.screenshot());
}

// The notification daemon (python3-dbusmock in the desktop rig): the summaries of the notifications
// it was asked for, in order (the mock numbers them 1, 2, … in the order of the Notify calls), and a
// click on one of a notification's actions. Debian's python3 has dbus-python.
const NOTIFY_CALLS = `import dbus, json
mock = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"), "org.freedesktop.DBus.Mock")
print(json.dumps([str(args[3]) for _, args in mock.GetMethodCalls("Notify")]))`;

async function notificationSummaries(): Promise<string[]> {
  const { stdout } = await run("/usr/bin/python3", ["-c", NOTIFY_CALLS]);
  return JSON.parse(stdout) as string[];
}

async function clickNotificationAction(id: number, action: string): Promise<void> {
  await run("gdbus", [
    "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications",
    "--method", "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.Notifications", "ActionInvoked", "us",
    `[<uint32 ${id}>, <'${action}'>]`,
  ]);
}

// The id of the next "Incoming call" notification after the first `before` ones.
async function waitForCallNotification(before: number, timeoutMs = 15_000): Promise<number> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const summaries = await notificationSummaries();
    const at = summaries.findIndex((summary, index) => index >= before && summary === "Incoming call");
    if (at >= 0) return at + 1;
    if (Date.now() > deadline) throw new Error(`no call notification within ${timeoutMs} ms; shown: ${JSON.stringify(summaries)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The window manager's close on the program's window, as its title bar's button sends it: the
// program keeps running in the tray.
async function closeWindowToTray(): Promise<void> {
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Velmara$"]);
  const window = stdout.split(/\s+/).find((id) => /^\d+$/.test(id));
  if (!window) throw new Error("the program's window is not on screen");
  await run("wmctrl", ["-i", "-c", `0x${Number(window).toString(16)}`]);
  for (let i = 0; ; i += 1) {
    const visible = await run("xdotool", ["search", "--onlyvisible", "--name", "^Velmara$"]).then(
      ({ stdout }) => stdout.trim() !== "",
      () => false, // xdotool exits with 1 when it finds nothing
    );
    if (!visible) return;
    if (i >= 100) throw new Error("the program's window stayed on screen");
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The page at a window size (the small one, 1024 × 700, unless told) in the light and then the dark
// theme.
async function smallScreenshots(name: string, width = 1024, height = 700): Promise<void> {
  await page.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
  try {
    await page.evaluate("document.fonts.ready.then(() => true)");
    await screenshot(`${name}-${width}-light`);
    await page.click("button", "Switch to dark theme");
    await screenshot(`${name}-${width}-dark`);
    await page.click("button", "Switch to light theme");
  } finally {
    await page.cdp.send("Emulation.clearDeviceMetricsOverride");
  }
}

// Calls baresip from the dialler and waits for the call to stand.
async function callBaresip(): Promise<void> {
  await page.fill("Number to call", BARESIP_NUMBER);
  await page.click("button", "Call");
  await baresip.waitEvent("CALL_ESTABLISHED");
  await inStage("Connected");
}

async function hangUp(): Promise<void> {
  await page.click("button", "Hang up", STAGE);
  await stageGone();
  await baresip.waitEvent("CALL_CLOSED");
}

// The private PulseAudio without its speaker for a while: the core can open no audio device.
async function withoutSpeaker(use: () => Promise<void>): Promise<void> {
  await run("pactl", ["unload-module", "module-null-sink"]);
  try {
    await use();
  } finally {
    await run("pactl", ["load-module", "module-null-sink", "sink_name=velmara_speaker", `rate=${rigEnv("VELMARA_PULSE_SPEAKER_RATE")}`, "channels=2"]);
    await run("pactl", ["set-default-sink", "velmara_speaker"]);
  }
}

async function inStage(text: string, timeoutMs = 15_000): Promise<void> {
  await page.waitForElement("text", text, STAGE, timeoutMs);
}

async function stageGone(timeoutMs = 15_000): Promise<void> {
  await page.waitFor(`!document.querySelector(${JSON.stringify(STAGE)})`, "the call stage to go", timeoutMs);
}

// The program's speaker carries baresip's tone, and baresip's recording of the call our microphone
// (see toneSeen).
async function expectAudioBothWays(callStartedAt: number, hangup: () => Promise<void>): Promise<void> {
  const speaker = await speakerHears(Number(rigEnv("VELMARA_RIG_BARESIP_TONE_HZ")));
  writeFileSync(`${inject("workFolder")}/speaker-${callStartedAt}.raw`, Buffer.from(speaker.samples.buffer, speaker.samples.byteOffset, speaker.samples.byteLength));
  expect(speaker.heard.ok, speaker.heard.text).toBe(true);
  await hangup();
  let recording = null;
  for (let i = 0; i < 50 && !recording?.samples.length; i += 1) {
    recording = newestBaresipRecording(callStartedAt);
    await new Promise((r) => setTimeout(r, 100));
  }
  expect(recording, "baresip's recording of the call").not.toBeNull();
  const received = toneSeen(recording!, Number(process.env.VELMARA_MICROPHONE_TONE_HZ ?? "600"), "baresip's recording");
  expect(received.ok, received.text).toBe(true);
}

// A workspace whose lines register at the rig's kamailio, with the line's password in a developer
// key file.
async function workspaceWithRigLine(): Promise<SeededWorkspace> {
  const seeded = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
  mkdirSync(fileURLToPath(new URL(".", `file://${KEY_FILE}`)), { recursive: true });
  writeFileSync(KEY_FILE, `VELMARA_RIG_LINE_PASSWORD=${rigEnv("VELMARA_RIG_PASSWORD")}\n`, { mode: 0o600 });
  await control("PUT", `/__test/workspaces/${seeded.workspace.id}/line-settings`, {
    transport: "ws",
    wsProxyUrl: rigEnv("VELMARA_RIG_WS_URL"),
    domain: rigEnv("VELMARA_RIG_DOMAIN"),
    secretRef: `infra/.dev-keys/desktop-call-test-${process.pid}.env:VELMARA_RIG_LINE_PASSWORD`,
    codecs: ["G722", "PCMU"],
  });
  return seeded;
}

async function sipUserOf(user: { id: string; email: string; password: string }): Promise<string> {
  const session = await control<{ accessToken: string }>("POST", "/auth/login", { email: user.email, password: user.password });
  const seats = await control<{ items: Array<{ userId: string; sipUsername: string }> }>("GET", "/provisioning/seats", undefined, session.accessToken);
  return seats.items.find((seat) => seat.userId === user.id)!.sipUsername;
}

async function signIn(on: DesktopPage, user: { email: string; password: string }): Promise<void> {
  await on.navigate(`${APP}/phone`);
  // Signed out, or signed in by an earlier test: sign out first.
  await on.waitFor(`window.__cdpFind("heading", "Sign in") || window.__cdpFind("button", "Sign out")`, "the sign-in page or the application", 30_000);
  if (await on.evaluate<boolean>(`Boolean(window.__cdpFind("button", "Sign out"))`)) await on.click("button", "Sign out");
  await on.waitForElement("heading", "Sign in");
  await on.fill("Email", user.email);
  await on.fill("Password", user.password);
  await on.click("button", "Sign in");
  await on.waitForElement("text", "Ready for calls", undefined, 30_000);
}

let baresip: Baresip;
let sipUser: string;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
  baresip = await Baresip.connect();
  await routeNumberToBaresip(BARESIP_NUMBER);
});

// A failed step leaves no call behind for the next test: baresip hangs up whatever it still has.
afterEach(async () => {
  baresip?.command("hangup");
  await stageGone().catch(() => undefined);
});

afterAll(() => {
  rmSync(KEY_FILE, { force: true });
  baresip?.close();
  page?.cdp.close();
});

describe("calls in the desktop program's native core", () => {
  it("registers the line from the back-end, calls baresip with audio both ways, holds, resumes, sends a key and hangs up from either side", async () => {
    const { users } = await workspaceWithRigLine();
    sipUser = await sipUserOf(users.agent);
    await signIn(page, users.agent);
    expect(await registeredContacts(sipUser)).toContain(sipUser);
    await screenshot("native-phone-ready-light");

    // A call to baresip (it answers by itself).
    let started = Date.now();
    await page.fill("Number to call", "(555) 010-0100");
    await page.click("button", "Call");
    await baresip.waitEvent("CALL_ESTABLISHED");
    await inStage("Connected");
    await screenshot("native-call-connected-light");
    await page.click("button", "Hold", STAGE);
    await inStage("On hold");
    await page.click("button", "Resume", STAGE);
    await inStage("Connected");
    await page.click("button", "Keypad", STAGE);
    await page.click("button", "5", STAGE);
    expect((await baresip.waitEvent("CALL_DTMF_START")).param).toBe("5");
    await expectAudioBothWays(started, async () => {
      await page.click("button", "Hang up", STAGE);
      await stageGone();
      await baresip.waitEvent("CALL_CLOSED");
    });

    // baresip hangs up the next one.
    started = Date.now();
    await page.fill("Number to call", BARESIP_NUMBER);
    await page.click("button", "Call");
    await baresip.waitEvent("CALL_ESTABLISHED");
    await inStage("Connected");
    baresip.command("hangup");
    await stageGone();
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });

  it("rings for a call from baresip, and the notification's Accept answers it", async () => {
    // The alert is for a user who is not looking: the window goes to the tray first.
    const before = (await notificationSummaries()).length;
    await closeWindowToTray();
    const started = Date.now();
    baresip.command("dial", `sip:${sipUser}@${rigEnv("VELMARA_RIG_DOMAIN")}`);
    await page.waitForElement("text", "Incoming call", SHEET, 20_000);
    await screenshot("native-incoming-light");
    const id = await waitForCallNotification(before);
    await clickNotificationAction(id, "accept");
    await baresip.waitEvent("CALL_ESTABLISHED");
    await inStage("Connected");
    await expectAudioBothWays(started, async () => {
      await page.click("button", "Hang up", STAGE);
      await stageGone();
      await baresip.waitEvent("CALL_CLOSED");
    });

    // And the on-screen Accept, for a call that rings while the page is in view (in the dark theme).
    await screenshot("native-after-call-light");
    await page.click("button", "Switch to dark theme");
    baresip.command("dial", `sip:${sipUser}@${rigEnv("VELMARA_RIG_DOMAIN")}`);
    await page.waitForElement("text", "Incoming call", SHEET, 20_000);
    await screenshot("native-incoming-dark");
    await page.click("button", "Accept", SHEET);
    await baresip.waitEvent("CALL_ESTABLISHED");
    await inStage("Connected");
    await screenshot("native-call-connected-dark");
    baresip.command("hangup");
    await stageGone();
    await page.click("button", "Switch to light theme");
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });

  it("plays the page's key tones and ringtone in the program's own process: they are heard, and no audio helper process starts", async () => {
    const program = await programPid();
    // The speaker recorded from a moment before `act` to `seconds` after it.
    const heard = async (hzs: number[], seconds: number, act: () => Promise<void>) => {
      const capture = startSpeakerCapture();
      await capture.started;
      await act();
      await new Promise((r) => setTimeout(r, seconds * 1000));
      const audio = await capture.stop();
      return { clear: chordStretches(audio, hzs), text: `strongest at ${strongestPitch(audio)} Hz of ${audio.samples.length} samples` };
    };
    // A key typed into the dialler: 5 plays 770 and 1,336 Hz for 110 ms (five 20 ms stretches).
    await page.evaluate(`(() => { window.__cdpFind("label", "Number to call").focus(); return true; })()`);
    const key = await heard([770, 1336], 2, async () => {
      for (const type of ["keyDown", "keyUp"]) {
        await page.cdp.send("Input.dispatchKeyEvent", { type, key: "5", code: "Digit5", windowsVirtualKeyCode: 53, ...(type === "keyDown" ? { text: "5" } : {}) });
      }
    });
    expect(key.clear, key.text).toBeGreaterThanOrEqual(2);
    expect(await audioHelpers(program)).toEqual([]);
    await page.click("button", "Delete last digit");

    // A call that rings in: the ringtone's 400 and 450 Hz, in 400 ms bursts.
    baresip.command("dial", `sip:${sipUser}@${rigEnv("VELMARA_RIG_DOMAIN")}`);
    await page.waitForElement("text", "Incoming call", SHEET, 20_000);
    const ring = await heard([400, 450], 4, async () => undefined);
    expect(ring.clear, ring.text).toBeGreaterThanOrEqual(10);
    expect(await audioHelpers(program)).toEqual([]);
    await page.click("button", "Decline", SHEET);
    await baresip.waitEvent("CALL_CLOSED");
    await page.waitFor(`!document.querySelector(${JSON.stringify(SHEET)})`, "the incoming call to go");
  });

  it("shows Transfer disabled with its reason during a call of the desktop's own phone", async () => {
    await callBaresip();
    const hint = await page.evaluate<string>(`(() => {
      const transfer = window.__cdpFind("button", "Transfer", ${JSON.stringify(STAGE)});
      return transfer.disabled ? document.getElementById(transfer.getAttribute("aria-describedby")).textContent : "enabled";
    })()`);
    expect(hint).toBe("Transfer needs the browser phone.");
    expect(await page.evaluate<boolean>(`Boolean(window.__cdpFind("heading", "Transfer to"))`)).toBe(false);
    await smallScreenshots("native-call-transfer-unavailable");
    await hangUp();
  });

  it("says why Ctrl+R does not reload during a call", async () => {
    await callBaresip();
    await page.evaluate("(window.__notReloaded = true)");
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Velmara$"]);
    const window = stdout.split(/\s+/).find((id) => /^\d+$/.test(id))!;
    await run("xdotool", ["windowactivate", "--sync", window]);
    await run("xdotool", ["key", "--clearmodifiers", "ctrl+r"]);
    await page.waitForElement("text", "Reload is off during a call, so the call isn't cut off. End the call, then reload.");
    expect(await page.evaluate<boolean>("window.__notReloaded === true")).toBe(true);
    await inStage("Connected");
    await smallScreenshots("native-call-reload-refused");
    await hangUp();
  });

  it("warns when the core can open no microphone or speaker, and the warning ends with the call", async () => {
    const warning = "No microphone or speaker is working for this call";
    await withoutSpeaker(async () => {
      await callBaresip();
      await page.waitForElement("text", warning, STAGE);
      await smallScreenshots("native-call-no-audio");
      await page.click("link", "Settings");
      await page.click("link", "Call audio");
      await page.waitForElement("text", warning, "main");
      await smallScreenshots("native-call-audio-settings-no-audio");
      await hangUp();
    });
    await page.waitForElement("text", "Your last call had no working microphone or speaker.", "main");
    await page.click("link", "Contacts");
    await page.waitForElement("heading", "Contacts", "main");
    expect(await page.evaluate<boolean>(`Boolean(window.__cdpFind("text", ${JSON.stringify(warning)}))`)).toBe(false);
    expect(await page.evaluate<number>(`document.querySelectorAll("[role=alert]").length`)).toBe(0);
    // The next call has its devices again.
    await page.click("link", "Phone");
    await callBaresip();
    expect(await page.evaluate<boolean>(`Boolean(window.__cdpFind("text", ${JSON.stringify(warning)}))`)).toBe(false);
    await hangUp();
  });

  it("says nothing of the devices for a call that never connected, and nothing of the last user's call to the next", async () => {
    const warning = "No microphone or speaker is working for this call";
    const lastCall = "Your last call had no working microphone or speaker.";
    const said = (text: string) => page.evaluate<boolean>(`Boolean(window.__cdpFind("text", ${JSON.stringify(text)}))`);
    const { users } = await workspaceWithRigLine();
    await signIn(page, users.agent);
    await withoutSpeaker(async () => {
      // Refused before anyone answered: the devices were opened for it, but nobody was to hear.
      await page.fill("Number to call", "(555) 010-0199");
      await page.click("button", "Call");
      await page.waitForElement("text", "Number not found", undefined, 5_000);
      expect(await said(warning)).toBe(false);
      // The number stays, to correct.
      expect(await page.evaluate<string>(`document.getElementById("dial-number").value`)).toBe("(555) 010-0199");
      await smallScreenshots("native-failed-call-no-audio", 1600, 1000);
      await smallScreenshots("native-failed-call-no-audio");
      await page.click("link", "Settings");
      await page.click("link", "Call audio");
      await page.waitForElement("heading", "Devices", "main");
      expect(await said(lastCall)).toBe(false);
      // A call that connects without them, which this user is told about.
      await page.click("link", "Phone");
      await callBaresip();
      await page.waitForElement("text", warning, STAGE);
      await hangUp();
    });
    await page.click("link", "Settings");
    await page.click("link", "Call audio");
    await page.waitForElement("text", lastCall, "main");

    // The next user on this computer has made no call.
    await signIn(page, users.supervisor);
    await page.click("link", "Settings");
    await page.click("link", "Call audio");
    await page.waitForElement("heading", "Devices", "main");
    expect(await said(lastCall)).toBe(false);
    expect(await said(warning)).toBe(false);
    await smallScreenshots("native-call-audio-next-user", 1600, 1000);
    await smallScreenshots("native-call-audio-next-user");
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
    // Back at the dialler, for the next test.
    await page.click("link", "Phone");
    await page.waitForElement("text", "Ready for calls", undefined, 30_000);
  });

  it("asks before signing out during a call: cancelled, the call goes on; confirmed, it ends as a hang-up and the next user sees nothing of it", async () => {
    const { users } = await workspaceWithRigLine();
    const agentLine = await sipUserOf(users.agent);
    await signIn(page, users.agent);
    await callBaresip();
    const tone = Number(rigEnv("VELMARA_RIG_BARESIP_TONE_HZ"));

    // Cancelled: nothing changes, the call goes on with its audio.
    await page.click("button", "Sign out");
    await page.waitForElement("text", "Signing out ends your call.", "dialog");
    for (const theme of ["light", "dark"]) {
      await page.evaluate(`document.documentElement.setAttribute("data-theme", ${JSON.stringify(theme)})`);
      for (const [width, height] of [[1600, 1000], [1024, 700]] as const) {
        await page.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
        await page.evaluate("document.fonts.ready.then(() => true)");
        await screenshot(`sign-out-during-call-${width}-${theme}`);
      }
    }
    await page.cdp.send("Emulation.clearDeviceMetricsOverride");
    await page.evaluate(`document.documentElement.setAttribute("data-theme", "light")`);
    await page.click("button", "Cancel", "dialog");
    await page.waitFor(`!document.querySelector("dialog[open]")`, "the question to close");
    await inStage("Connected");
    const goingOn = await speakerHears(tone);
    expect(goingOn.heard.ok, goingOn.heard.text).toBe(true);

    // Confirmed: the far end gets the BYE, the page signs out, nothing plays any more and the line
    // is taken down; the call's report is the agent's.
    const reportsBefore = (await endedReports(users.agent.id)).length;
    await page.click("button", "Sign out");
    const confirmedAt = Date.now();
    await page.click("button", "End call and sign out", "dialog");
    const closed = await baresip.waitEvent("CALL_CLOSED", 10_000);
    expect(closed.param).toBe(BARESIP_GOT_BYE);
    await page.waitForElement("heading", "Sign in");
    console.log(`[measured] Sign out during a call: BYE at the far end after ${closed.receivedAt! - confirmedAt} ms`);
    const after = await recordSpeaker(2);
    expect(toneSeen(after, tone, "our speaker after the sign-out").ok).toBe(false);
    await eventually(async () => !(await registeredContacts(agentLine)).includes(agentLine), "the agent's line to be unregistered");
    const reports = await eventually(async () => {
      const now = await endedReports(users.agent.id);
      return now.length > reportsBefore && now.slice(reportsBefore);
    }, "the agent's report of the call");
    expect(reports.map((r) => [r.body.hangupCause, r.body.endDisposition])).toEqual([["normal_clearing", "ended"]]);

    // The supervisor who signs in next has no call on screen and none of the agent's in their calls.
    await signIn(page, users.supervisor);
    expect(await page.evaluate<boolean>(`Boolean(document.querySelector(${JSON.stringify(STAGE)}))`)).toBe(false);
    await page.waitFor(`Boolean(document.querySelector("[aria-label='Recent calls']") || window.__cdpFind("text", "No calls yet."))`, "the recent calls");
    expect(await page.evaluate<string>(`document.querySelector("main")?.textContent ?? ""`)).not.toContain("010-0100");
    expect(await endedReports(users.supervisor.id)).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });

  it("shows a call that rings, stops the far end's ringing on Hang up for good, and says why a number nobody has fails", async () => {
    const farEnd = await SippFarEnd.answer("uas_ring", RINGING_NUMBER, 5090);
    await page.fill("Number to call", "(555) 010-0101");
    await page.click("button", "Call");
    await inStage("Ringing…");
    await smallScreenshots("native-call-ringing", 1600, 1000);
    await smallScreenshots("native-call-ringing");
    const hungUp = Date.now();
    await page.click("button", "Hang up", STAGE);
    await stageGone();
    const gone = Date.now();
    // The far end had the CANCEL (answered 200 and 487, and our 487 acknowledged): it rings no more.
    expect(await farEnd.done(10_000)).toBe(0);
    const received = farEnd.received();
    expect(received.map((request) => request.method)).toEqual(["INVITE", "CANCEL", "ACK"]);
    const cancelled = received[1]!.at;
    console.log(`[measured] Hang up while ringing: stage gone after ${gone - hungUp} ms, CANCEL at the far end after ${cancelled - hungUp} ms`);
    // At once, not when the INVITE would have timed out (about 30 s); bench/call_ends.sh measures
    // the core's own figure, which a loaded machine's page clicks would blur here.
    expect(cancelled - hungUp).toBeLessThan(5000);
    // Nothing comes back later: no call on the stage, nothing more at the far end.
    await new Promise((r) => setTimeout(r, 3000));
    expect(await page.evaluate<boolean>(`Boolean(document.querySelector(${JSON.stringify(STAGE)}))`)).toBe(false);
    expect(farEnd.received()).toHaveLength(3);

    // A number nobody has is refused at once, and the dialler says so.
    const dialled = Date.now();
    await page.fill("Number to call", "(555) 010-0199");
    await page.click("button", "Call");
    await page.waitForElement("text", "Number not found", undefined, 5_000);
    console.log(`[measured] A number nobody has: "Number not found" after ${Date.now() - dialled} ms`);
    await smallScreenshots("native-number-not-found", 1600, 1000);
    await smallScreenshots("native-number-not-found");
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});

// A program of this file's own (own folders and instance socket, DevTools port 9334), which the
// tests quit; the one above goes on.
const OWN_PORT = 9334;
const START_PORT = 9335;
const API = "http://127.0.0.1:3000";
const RIG_MODULE = fileURLToPath(new URL("../../../../infra/desktop-rig", import.meta.url));

// Where the tray host would send a click on an entry of the tray menu of the program with this
// process id: the StatusNotifierItem's bus name, its dbusmenu's path and the entry's id (read with
// python3-dbus and the desktop rig's reading of the menu).
const TRAY_ENTRY = `import json, sys, dbus
sys.path.insert(0, sys.argv[1])
import desktop_rig
bus = dbus.SessionBus()
watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface="org.freedesktop.DBus.Properties")
daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
service = next(str(s) for s in items if bus.name_has_owner(str(s)) and daemon.GetConnectionUnixProcessID(str(s)) == int(sys.argv[2]))
item = desktop_rig.TrayItem(bus, service)
entry = next(e for e in item.menu() if e["label"] == sys.argv[3])
print(json.dumps({"service": service, "path": str(item.property("Menu")), "id": entry["id"]}))`;

async function trayClick(pid: number, label: string): Promise<() => Promise<unknown>> {
  const { stdout } = await run("/usr/bin/python3", ["-c", TRAY_ENTRY, RIG_MODULE, String(pid), label]);
  const { service, path, id } = JSON.parse(stdout) as { service: string; path: string; id: number };
  return () =>
    run("gdbus", ["call", "--session", "--dest", service, "--object-path", path, "--method", "com.canonical.dbusmenu.Event", String(id), "clicked", "<int32 0>", "0"]);
}

const bySignal = (name: NodeJS.Signals) => async (program: OwnProgram) => async () => process.kill(program.pid, name);

// What the far end was told once the program quit, and when.
type FarEndHeard = () => Promise<{ at: number; what: string }>;

// baresip's words for a call ended by a BYE it received, and for a call refused busy.
const BARESIP_GOT_BYE = "Connection reset by peer";
const BARESIP_GOT_486 = "486 Busy Here";

interface QuitRow {
  how: string;
  // Puts the call up on the program's page and returns how to read what the far end heard.
  call(on: DesktopPage, ownUser: string): Promise<FarEndHeard | null>;
  // What the far end must have heard.
  farEndHears?: string;
  // Makes ready what the quit needs, and returns the quit itself.
  quit(program: OwnProgram): Promise<() => Promise<unknown>>;
  // The registrar unreachable and the back-end not answering while the program quits.
  networkGone?: boolean;
  // The call's report: [hangupCause, endDisposition].
  report: [string, string];
}

async function connectedToBaresip(on: DesktopPage): Promise<void> {
  await on.fill("Number to call", BARESIP_NUMBER);
  await on.click("button", "Call");
  await baresip.waitEvent("CALL_ESTABLISHED");
  await on.waitForElement("text", "Connected", STAGE);
}

const baresipClosed: FarEndHeard = async () => {
  const closed = await baresip.waitEvent("CALL_CLOSED", 5_000);
  return { at: closed.receivedAt!, what: closed.param ?? "" };
};

const QUIT_ROWS: QuitRow[] = [
  {
    how: "SIGTERM during a connected call",
    call: async (on) => (await connectedToBaresip(on), baresipClosed),
    farEndHears: BARESIP_GOT_BYE,
    quit: bySignal("SIGTERM"),
    report: ["normal_clearing", "ended"],
  },
  {
    how: "the tray's Quit during a call on hold",
    call: async (on) => {
      await connectedToBaresip(on);
      await on.click("button", "Hold", STAGE);
      await on.waitForElement("text", "On hold", STAGE);
      return baresipClosed;
    },
    farEndHears: BARESIP_GOT_BYE,
    quit: (program) => trayClick(program.pid, "Quit Velmara"),
    report: ["normal_clearing", "ended"],
  },
  {
    how: "SIGTERM while a call rings out",
    call: async (on) => {
      // A number and port of its own: nothing of the ringing test above is in its way.
      const farEnd = await SippFarEnd.answer("uas_ring", "+15550100102", 5091);
      await on.fill("Number to call", "(555) 010-0102");
      await on.click("button", "Call");
      await on.waitForElement("text", "Ringing…", STAGE);
      return async () => {
        // Its scenario passes once the CANCEL was answered 200 and 487 and the 487 acknowledged.
        expect(await farEnd.done(10_000)).toBe(0);
        const received = farEnd.received();
        return { at: received.find((r) => r.method === "CANCEL")?.at ?? Number.NaN, what: received.map((r) => r.method).join(" ") };
      };
    },
    farEndHears: "INVITE CANCEL ACK",
    quit: bySignal("SIGTERM"),
    report: ["originator_cancel", "ended"],
  },
  {
    how: "SIGINT while a call rings in",
    call: async (on, ownUser) => {
      baresip.command("dial", `sip:${ownUser}@${rigEnv("VELMARA_RIG_DOMAIN")}`);
      await on.waitForElement("text", "Incoming call", SHEET, 20_000);
      return baresipClosed;
    },
    farEndHears: BARESIP_GOT_486,
    quit: bySignal("SIGINT"),
    report: ["no_answer", "rejected"],
  },
  {
    how: "SIGHUP during a connected call with the network gone",
    // What the far end hears of it is up to the network.
    call: async (on) => (await connectedToBaresip(on), null),
    quit: bySignal("SIGHUP"),
    networkGone: true,
    report: ["normal_clearing", "ended"],
  },
];

// The registrar's address unreachable from here for a while (a route that drops what goes there).
async function withoutRegistrar<T>(use: () => Promise<T>): Promise<T> {
  const route = ["route", "add", "blackhole", `${rigEnv("VELMARA_RIG_PEER_IP")}/32`];
  await run("ip", route);
  try {
    return await use();
  } finally {
    await run("ip", ["route", "del", ...route.slice(2)]);
  }
}

describe("quitting the desktop program during a call", () => {
  let own: OwnProgram | undefined;
  let ownPage: DesktopPage | undefined;

  afterAll(async () => {
    ownPage?.cdp.close();
    await own?.kill("SIGTERM");
  });

  async function startOwn(home: string): Promise<DesktopPage> {
    own = await startOwnProgram({ probe: inject("probePath"), dist: inject("webDist"), home, devtoolsPort: OWN_PORT, log: `${home}/program.log` });
    ownPage = await DesktopPage.open(own.devtools, APP);
    await ownPage.navigate(`${APP}/phone`);
    return ownPage;
  }

  it("ends the call as a hang-up, sends its report, takes the line down and exits with 0 within 3 s, however it quits; what could not go out goes at the next start", async () => {
    const { workspace, users } = await workspaceWithRigLine();
    const ownUser = await sipUserOf(users.agent);
    const home = resolve(`${inject("workFolder")}/own-program/quit-during-call`);
    rmSync(home, { recursive: true, force: true });
    mkdirSync(home, { recursive: true });
    const session = encodeURIComponent(JSON.stringify([API, workspace.id, users.agent.id]));
    const delivered = async () => (await endedReports(users.agent.id)).filter((r) => r.status === 200);
    let p = await startOwn(home);
    await signIn(p, users.agent);

    for (const row of QUIT_ROWS) {
      const { how } = row;
      const farEnd = await row.call(p, ownUser);
      const deliveredBefore = (await delivered()).length;
      const quit = await row.quit(own!);
      p.cdp.close();

      const quitAndExit = async () => {
        const quitAt = Date.now();
        await quit();
        const exit = await own!.exited;
        return { quitAt, exit, tookMs: Date.now() - quitAt };
      };
      let outcome: Awaited<ReturnType<typeof quitAndExit>>;
      if (row.networkGone) {
        const fault = await control<{ id: string }>("POST", "/__test/faults", {
          path: "/call-reports", method: "POST", userId: users.agent.id, status: 503, delayMs: 60_000, times: null,
        });
        try {
          outcome = await withoutRegistrar(quitAndExit);
        } finally {
          await fetch(`${inject("apiUrl")}/__test/faults/${fault.id}`, { method: "DELETE" });
        }
        baresip.command("hangup");
      } else {
        outcome = await quitAndExit();
      }
      const { quitAt, exit, tookMs } = outcome;
      const heard = farEnd ? await farEnd() : null;
      const reportBeforeExit = (await delivered()).length > deliveredBefore;
      console.log(
        `[measured] quit to exit, ${how}: ${tookMs} ms` +
          (heard ? `; the far end heard "${heard.what}" after ${heard.at - quitAt} ms` : "") +
          `; the report went ${reportBeforeExit ? "before the exit" : "at the next start"}`,
      );
      expect(exit, how).toEqual({ code: 0, signal: null });
      expect(tookMs, how).toBeLessThan(3_000);
      // The line went down at the registrar before the exit: a call to it no longer reaches a
      // program that is gone.
      if (!row.networkGone) expect(await registeredContacts(ownUser), `${how}: kamailio's binding of the line`).not.toContain("Address: ");
      // The far end heard it from the quit, before the program was gone.
      if (heard) {
        expect(heard.what, how).toBe(row.farEndHears);
        expect(heard.at - quitAt, how).toBeLessThan(tookMs + 500);
      }

      // The next start finds the call ended as the hang-up it was (never as a stopped program's)
      // and sends what the back-end did not take (a slow machine may leave the report to it too).
      p = await startOwn(home);
      await p.waitForElement("text", "Ready for calls", undefined, 30_000);
      expect(await p.evaluate<string[]>(durableKeysExpression(`velmara:open-calls:v1:${session}:`)), how).toEqual([]);
      const reports = await eventually(async () => {
        const now = await delivered();
        return now.length > deliveredBefore && now.slice(deliveredBefore);
      }, `${how}: the call's report`);
      // One call's report; one the quit could not see answered goes again, and the back-end keeps
      // one record a call.
      expect(new Set(reports.map((r) => r.body.providerCallId)).size, how).toBe(1);
      for (const report of reports) expect([report.body.hangupCause, report.body.endDisposition], how).toEqual(row.report);
      await eventually(async () => (await p.evaluate<string[]>(durableKeysExpression(`velmara:pending-call-reports:v1:${session}:`))).length === 0, `${how}: no report left waiting`);
    }
  });
});

describe("the start of the page in the local profile's build", () => {
  let own: OwnProgram | undefined;
  let ownPage: DesktopPage | undefined;

  afterAll(async () => {
    ownPage?.cdp.close();
    await own?.kill("SIGTERM");
  });

  it("asks for at most 150,000 bytes of script (gzip) before the line shows ready, over a fresh start and a reload", async () => {
    const dist = process.env.VELMARA_LOCAL_PROFILE_DIST;
    if (!dist) throw new Error("VELMARA_LOCAL_PROFILE_DIST: the local profile's front-end build is needed (tests/desktop-calls/run.sh makes it)");
    const home = `${inject("workFolder")}/start-up-code`;
    rmSync(home, { recursive: true, force: true });
    own = await startOwnProgram({ probe: inject("probePath"), dist, home, devtoolsPort: START_PORT, log: `${home}/program.log` });
    ownPage = await DesktopPage.open(own.devtools, APP);
    await watchScripts(ownPage);
    const { users } = await workspaceWithRigLine();
    await signIn(ownPage, users.agent);
    for (const way of ["start", "reload"] as const) {
      const measured = await scriptsBeforeReady(ownPage, APP, dist, way);
      const listing = [`${way}: ${measured.gzip} bytes gzip in ${measured.files.length} files before Ready`, ...describeFiles(measured.files)].join("\n");
      expect(measured.gzip, listing).toBeLessThanOrEqual(START_UP_SCRIPT_GOAL_BYTES);
    }
    expect(ownPage.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
