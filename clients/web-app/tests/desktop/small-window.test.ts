import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, closeSignedOut, control, NAV, photograph, POLICY_WATCH, FORGET_SESSION } from "./program-page";

// A daily user's small window (1024×700) in the desktop program, on the webview's calls with the
// fake provider: search takes the typing at once, a call keeps its whole number and one keypad that
// echoes its tones, Voice Assist lies over the screen instead of squeezing it, a list page's button
// ends where its list ends, and a sign-out leaves nothing for the next user. Both themes.

let page: DesktopPage;
let users: SeededWorkspace["users"];

const THEMES = ["light", "dark"] as const;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
  await page.cdp.send("Emulation.setDeviceMetricsOverride", { width: 1024, height: 700, deviceScaleFactor: 1, mobile: false });
  ({ users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {}));
  await page.cdp.send("Page.addScriptToEvaluateOnNewDocument", {
    source: `window.__VELMARA_TELEPHONY_TEST__ = { mode: "telnyx-websocket", sdk: "fake" };`,
  });
});

afterAll(async () => {
  await page?.cdp.send("Emulation.clearDeviceMetricsOverride").catch(() => undefined);
  await closeSignedOut(page);
});

const screenshot = (name: string) => photograph(page, name);

async function press(key: string, code: string, keyCode: number, modifiers = 0): Promise<void> {
  for (const type of ["keyDown", "keyUp"]) {
    await page.cdp.send("Input.dispatchKeyEvent", { type, key, code, windowsVirtualKeyCode: keyCode, modifiers, text: type === "keyDown" && key.length === 1 && modifiers === 0 ? key : undefined });
  }
}

async function theme(name: "light" | "dark"): Promise<void> {
  const current = await page.evaluate<string>(`document.documentElement.getAttribute("data-theme")`);
  if (current !== name) await page.click("button", name === "dark" ? "Switch to dark theme" : "Switch to light theme");
}

const rightEdge = (selector: string) => page.evaluate<number>(`Math.round(document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect().right)`);
const widthOf = (selector: string) => page.evaluate<number>(`document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect().width`);

async function signIn(user: { email: string; password: string }): Promise<void> {
  await page.fill("Email", user.email);
  await page.fill("Password", user.password);
  await page.click("button", "Sign in");
  await page.waitForElement("heading", "Phone", "main", 20_000);
}

describe("a small window in the desktop program", () => {
  it("opens search with the focus in its field", async () => {
    await page.navigate(`${APP}/phone`);
    await page.evaluate(FORGET_SESSION);
    await page.navigate(`${APP}/phone`);
    await page.evaluate(POLICY_WATCH);
    await page.waitForElement("heading", "Sign in");
    await signIn(users.owner);
    await page.waitForElement("text", "Ready for calls", "main", 20_000);
    await press("k", "KeyK", 75, 2);
    await page.waitFor(`document.activeElement?.getAttribute("aria-label") === "Search contacts, numbers and pages"`, "the search field focused");
    await page.cdp.send("Input.insertText", { text: "call" });
    await page.waitForElement("text", "Settings › Call audio", "dialog[open]");
    await screenshot("small-search-light");
    await press("Escape", "Escape", 27);
    await page.waitFor("!document.querySelector('dialog[open]')", "search to close");
  });

  it("keeps the whole number on a call, with one keypad that echoes its tones", async () => {
    await page.fill("Number to call", "(555) 010-0100");
    await page.click("button", "Call", "main");
    await page.waitFor(`window.__velmaraFakeProvider.calls().at(-1)?.state === "trying"`, "the provider to have the call");
    await page.evaluate(`window.__velmaraFakeProvider.answer()`);
    await page.waitForElement("text", "Connected", "#call-stage");
    expect(await page.evaluate<boolean>(`(() => { const e = document.querySelector(".call-stage__name"); return e.textContent === "(555) 010-0100" && e.scrollWidth <= e.clientWidth; })()`)).toBe(true);
    expect(await page.evaluate<boolean>(`Boolean(document.querySelector("[aria-label='Dial pad']"))`)).toBe(false);
    await page.click("button", "Keypad", "#call-stage");
    await page.click("button", "5", "[aria-label='Call keypad']");
    await press("#", "Digit3", 51);
    await page.waitFor(`document.querySelector(".call-stage__sent")?.textContent === "Tones sent: 5#"`, "the tones sent shown");
    expect(await page.evaluate<string>(`window.__velmaraFakeProvider.calls().at(-1).dtmf`)).toBe("5#");
    for (const name of THEMES) {
      await theme(name);
      await screenshot(`small-call-keypad-${name}`);
    }
    await theme("light");
    await page.click("button", "Hang up", "#call-stage");
    await page.waitFor(`!document.querySelector(".call-stage")`, "the call to end");
  });

  it("lays Voice Assist over the screen, and ends a list page's button where its list ends", async () => {
    await page.click("button", "Open Voice Assist");
    for (const name of THEMES) {
      await theme(name);
      await page.click("link", "Phone", NAV);
      await page.waitForElement("heading", "Recent calls", "main");
      expect(await widthOf(".recent-calls")).toBeGreaterThan(300);
      await screenshot(`small-phone-voice-assist-${name}`);
      for (const [link, ready, shot] of [
        ["Messages", "It says E-42.", "messages"],
        ["Voicemail & Missed", "Calls your line missed", "voicemail"],
      ] as const) {
        await page.click("link", link, NAV);
        await page.waitForElement("text", ready, "main");
        expect(await widthOf(".ui-page__body")).toBeGreaterThan(600);
        await screenshot(`small-${shot}-voice-assist-${name}`);
      }
    }
    await page.click("button", "Close Voice Assist", "header");
    for (const name of THEMES) {
      await theme(name);
      for (const [link, shot] of [
        ["Disposition sets", "disposition-sets"],
        ["Wrap-up forms", "wrap-up-forms"],
      ] as const) {
        await page.click("link", link, NAV);
        await page.waitForElement("heading", link, "main");
        await page.waitFor(`document.querySelector(".ui-page__actions") && document.querySelector(".ui-page__body .ui-list li")`, `the ${link} list`);
        expect(await rightEdge(".ui-page__actions")).toBe(await rightEdge(".ui-page__body .ui-list"));
        await screenshot(`small-${shot}-${name}`);
      }
    }
    await theme("light");
  });

  it("starts the next user at home, with an empty dialler and Voice Assist closed", async () => {
    await page.click("link", "Phone", NAV);
    await page.fill("Number to call", "(555) 010-0100");
    await page.click("button", "Open Voice Assist");
    await page.click("link", "People", NAV);
    await page.waitForElement("heading", "People", "main");
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
    expect(await page.evaluate<string>("location.pathname")).toBe("/");
    await signIn(users.agent);
    expect(await page.evaluate<string>("location.pathname")).toBe("/phone");
    expect(await page.evaluate<string>(`document.getElementById("dial-number").value`)).toBe("");
    expect(await page.evaluate<boolean>(`Boolean(document.getElementById("voice-assist-panel"))`)).toBe(false);
    await screenshot("small-next-user-light");
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
  });

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
