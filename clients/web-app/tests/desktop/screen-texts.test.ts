import { execFile } from "node:child_process";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, closeSignedOut, control, eventually, NAV, photograph, POLICY_WATCH, FORGET_SESSION } from "./program-page";

// What the screens say after a call that failed and around a call that rings, in the desktop
// program on the webview's calls with the fake provider: the dialler keeps a number nobody has, the
// desktop's notification and tray name the caller as the incoming-call sheet does, the call keypad
// leaves the page's title in view in a small window, and stacked cards keep their gap. Both themes,
// at 1600×1000 and 1024×700.

const run = promisify(execFile);
const STAGE = "section[aria-label='Current call']";
const SIZES = [
  [1600, 1000],
  [1024, 700],
] as const;

let page: DesktopPage;
let users: SeededWorkspace["users"];

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
  ({ users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {}));
  await page.cdp.send("Page.addScriptToEvaluateOnNewDocument", {
    source: `window.__VELMARA_TELEPHONY_TEST__ = { mode: "telnyx-websocket", sdk: "fake" };`,
  });
});

afterAll(async () => {
  await page?.cdp.send("Emulation.clearDeviceMetricsOverride").catch(() => undefined);
  await closeSignedOut(page);
});

async function theme(name: "light" | "dark"): Promise<void> {
  const current = await page.evaluate<string>(`document.documentElement.getAttribute("data-theme")`);
  if (current !== name) await page.click("button", name === "dark" ? "Switch to dark theme" : "Switch to light theme");
}

// The page at both window sizes in both themes, each checked by `check` first when given.
async function photographEverywhere(name: string, check?: () => Promise<void>): Promise<void> {
  try {
    for (const [width, height] of SIZES) {
      await page.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
      for (const shade of ["light", "dark"] as const) {
        await theme(shade);
        await check?.();
        await photograph(page, `${name}-${width}-${shade}`);
      }
    }
  } finally {
    await theme("light");
    await page.cdp.send("Emulation.clearDeviceMetricsOverride");
  }
}

// The desktop rig's notification daemon (python3-dbusmock): summary and body of every notification
// asked for, in order.
const NOTIFY_CALLS = `import dbus, json
mock = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"), "org.freedesktop.DBus.Mock")
print(json.dumps([[str(args[3]), str(args[4])] for _, args in mock.GetMethodCalls("Notify")]))`;

async function notifications(): Promise<Array<[string, string]>> {
  const { stdout } = await run("/usr/bin/python3", ["-c", NOTIFY_CALLS]);
  return JSON.parse(stdout) as Array<[string, string]>;
}

// The status line of the tray menu of the program in the rig (its first entry), read as a tray host
// reads it (python3-dbus and the desktop rig's reading of the menu).
const RIG_MODULE = fileURLToPath(new URL("../../../../infra/desktop-rig", import.meta.url));
const TRAY_STATUS = `import sys, dbus
sys.path.insert(0, sys.argv[1])
import desktop_rig
bus = dbus.SessionBus()
watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus_interface="org.freedesktop.DBus.Properties")
service = next(str(s) for s in items if bus.name_has_owner(str(s)))
print(desktop_rig.TrayItem(bus, service).menu()[0]["label"])`;

// The program's window, as the window manager knows it.
async function programWindow(): Promise<string> {
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Velmara$"]);
  const id = stdout.split(/\s+/).find((line) => /^\d+$/.test(line));
  if (!id) throw new Error("the program's window is not there");
  return id;
}

const visibleInView = (selector: string) =>
  page.evaluate<boolean>(`(() => { const e = document.querySelector(${JSON.stringify(selector)}); if (!e) return false;
    const r = e.getBoundingClientRect(); const top = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
    return r.top >= 0 && r.bottom <= innerHeight && r.height > 0 && (top === e || e.contains(top)); })()`);

describe("the screens' texts in the desktop program", () => {
  it("keeps a number nobody has in the dialler, and says nothing of a microphone for a call that never connected", async () => {
    await page.navigate(`${APP}/phone`);
    await page.evaluate(FORGET_SESSION);
    await page.navigate(`${APP}/phone`);
    await page.evaluate(POLICY_WATCH);
    await page.waitForElement("heading", "Sign in");
    await page.fill("Email", users.agent.email);
    await page.fill("Password", users.agent.password);
    await page.click("button", "Sign in");
    await page.waitForElement("text", "Ready for calls", "main", 20_000);

    await page.fill("Number to call", "(555) 010-0199");
    await page.click("button", "Call", "main");
    await page.waitFor(`window.__velmaraFakeProvider.calls().at(-1)?.state === "trying"`, "the provider to have the call");
    await page.evaluate(`window.__velmaraFakeProvider.hangup(undefined, { cause: "UNALLOCATED_NUMBER", sipCode: 404, sipReason: "Not Found" })`);
    await page.waitFor(`!document.querySelector(${JSON.stringify(STAGE)})`, "the call to end");
    // The provider's words for the carrier's 404 (the desktop's own calling core says "Number not found").
    await page.waitForElement("text", "Number is unallocated (SIP 404)", "main");
    expect(await page.evaluate<string>(`document.getElementById("dial-number").value`)).toBe("(555) 010-0199");
    expect(await page.evaluate<boolean>(`Boolean(window.__cdpFind("text", "No microphone or speaker is working"))`)).toBe(false);
    await photographEverywhere("number-not-found", async () => {
      expect(await visibleInView("#dial-number")).toBe(true);
    });

    // The number is there to correct: its last two digits changed.
    await page.click("button", "Delete last digit", "main");
    await page.click("button", "Delete last digit", "main");
    await page.click("button", "0", "[aria-label='Dial pad']");
    await page.click("button", "0", "[aria-label='Dial pad']");
    expect(await page.evaluate<string>(`document.getElementById("dial-number").value`)).toBe("(555) 010-0100");
    await page.fill("Number to call", "");
    await page.click("link", "Settings", NAV);
    await page.click("link", "Call audio", "nav[aria-label=Settings]");
    await page.waitForElement("heading", "Call audio", "main");
    expect(await page.evaluate<boolean>(`Boolean(window.__cdpFind("text", "Your last call had no working microphone or speaker", "main"))`)).toBe(false);
  });

  it("keeps Settings › Call audio and Connected apps' cards apart as on every other page", async () => {
    // The gap between two cards stacked in a page.
    const gaps = (selector: string) =>
      page.evaluate<number[]>(`(() => { const cards = [...document.querySelectorAll(${JSON.stringify(selector)})];
        return cards.slice(1).map((card, i) => Math.round(card.getBoundingClientRect().top - cards[i].getBoundingClientRect().bottom)); })()`);
    // As Account's cards and the call centre's stacks are apart.
    const expected = await page.evaluate<number>(`parseFloat(getComputedStyle(document.documentElement).getPropertyValue("--space-6"))`);
    expect(expected).toBeGreaterThan(0);
    expect((await gaps("main .ui-page__body > div > *")).length).toBeGreaterThanOrEqual(1);
    await photographEverywhere("call-audio-cards", async () => {
      expect(new Set(await gaps("main .ui-page__body > div > *"))).toEqual(new Set([expected]));
    });
    await page.click("link", "Connected apps", "nav[aria-label=Settings]");
    await page.waitForElement("heading", "No connected apps", "main");
    await photographEverywhere("connected-apps-cards", async () => {
      expect(await gaps("main .agent-address, main .ui-empty")).toEqual([expected]);
    });
  });

  it("names the caller in the notification and the tray as the incoming-call sheet does", async () => {
    await page.click("link", "Phone", NAV);
    await page.waitForElement("text", "Ready for calls", "main");
    // The user looks elsewhere: the window went to the tray (the window manager's close), so the
    // call alerts, and brings the window back minimised.
    const window = await programWindow();
    await run("wmctrl", ["-i", "-c", `0x${Number(window).toString(16)}`]);
    await eventually(async () => (await run("xdotool", ["search", "--onlyvisible", "--name", "^Velmara$"]).then(() => false, () => true)) || false, "the window in the tray");
    const before = (await notifications()).length;
    await page.evaluate(`window.__velmaraFakeProvider.ringInbound("+14155550142")`);
    const shown = await eventually(async () => {
      const calls = (await notifications()).slice(before).filter(([summary]) => summary === "Incoming call");
      return calls.length > 0 ? calls : false;
    }, "the incoming-call notification");
    // One notification, named once: the contact and its organisation, never the bare number first.
    expect(shown.map(([, body]) => body)).toEqual(["Priya Patel · Northwind Traders"]);
    const { stdout } = await run("/usr/bin/python3", ["-c", TRAY_STATUS, RIG_MODULE]);
    expect(stdout.trim()).toBe("Incoming call: Priya Patel · Northwind Traders");

    // The alert brought the window back minimised; the user takes it up.
    await run("xdotool", ["windowactivate", "--sync", window]);
    await page.waitForElement("text", "Incoming call", "[role=dialog]");
    await photographEverywhere("incoming-call-named", async () => {
      expect(await page.evaluate<string>(`document.getElementById("incoming-call-caller").textContent`)).toBe("Priya Patel(415) 555-0142");
      expect(await page.evaluate<boolean>(`Boolean(window.__cdpFind("text", "Northwind Traders", "[role=dialog]"))`)).toBe(true);
    });
    await page.click("button", "Decline", "[role=dialog]");
    await page.waitFor(`!document.querySelector("[role=dialog]")`, "the sheet to go");
  });

  it("leaves the page's title in view with the call keypad open", async () => {
    await page.fill("Number to call", "(555) 010-0100");
    await page.click("button", "Call", "main");
    await page.waitFor(`window.__velmaraFakeProvider.calls().at(-1)?.state === "trying"`, "the provider to have the call");
    await page.evaluate(`window.__velmaraFakeProvider.answer()`);
    await page.waitForElement("text", "Connected", STAGE);
    await page.click("button", "Keypad", STAGE);
    await page.click("button", "5", "[aria-label='Call keypad']");
    await photographEverywhere("call-keypad", async () => {
      expect(await visibleInView("#page-title")).toBe(true);
      // The bar with its keypad keeps to about a third of the window.
      expect(await page.evaluate<boolean>(`document.querySelector(${JSON.stringify(STAGE)}).getBoundingClientRect().height < innerHeight * 0.36`)).toBe(true);
      expect(await visibleInView("[aria-label='Call keypad']")).toBe(true);
    });
    await page.click("button", "Hang up", STAGE);
    await page.waitFor(`!document.querySelector(${JSON.stringify(STAGE)})`, "the call to end");
  });

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
