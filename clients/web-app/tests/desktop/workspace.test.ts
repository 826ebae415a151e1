import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, closeSignedOut, control, photograph, POLICY_WATCH, FORGET_SESSION, NAV } from "./program-page";

// The workspace screens inside the desktop program (Chromium 102, its content policy, its audio):
// connecting an app, the settings pages, a contact with a call's recording and transcript, a text
// sent, a voicemail played; each photographed in both themes.

let page: DesktopPage;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
});

afterAll(() => closeSignedOut(page));

const screenshot = (name: string) => photograph(page, name);

// The first visible element matching `css` whose text contains every one of `texts`, as an expression.
function matching(css: string, ...texts: string[]): string {
  return `[...document.querySelectorAll(${JSON.stringify(css)})].find((e) => ${JSON.stringify(texts)}.every((t) => (e.textContent || "").includes(t)) && e.getClientRects().length > 0)`;
}

// A real mouse click on such an element (or on the first `inner` element inside it).
async function clickMatching(css: string, texts: string | string[], inner?: string): Promise<void> {
  const all = typeof texts === "string" ? [texts] : texts;
  const target = inner ? `(${matching(css, ...all)})?.querySelector(${JSON.stringify(inner)})` : matching(css, ...all);
  await page.waitFor(target, `${css} with ${all.join(", ")}`);
  const box = await page.evaluate<{ x: number; y: number }>(
    `(() => { const e = ${target}; e.scrollIntoView({ block: "center" }); const r = e.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`,
  );
  for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
    await page.cdp.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
  }
}

// The audio element of this kind has played past `seconds`.
function played(kind: "voicemail" | "recording", seconds: number): Promise<void> {
  return page.waitFor(
    `(() => { const a = document.querySelector("audio[data-kind=${kind}]"); return a !== null && a.currentTime > ${seconds}; })()`,
    `the ${kind} playing`,
    20_000,
  );
}

async function pressEscape(): Promise<void> {
  for (const type of ["keyDown", "keyUp"]) {
    await page.cdp.send("Input.dispatchKeyEvent", { type, key: "Escape", code: "Escape", windowsVirtualKeyCode: 27 });
  }
}

describe("the workspace screens in the desktop program", () => {
  it("connects an app and shows the settings pages", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    const { id } = await control<{ id: string }>("POST", "/__test/oauth-requests", {
      clientName: "Claude",
      redirectUri: "http://127.0.0.1:9/callback",
      scopes: ["account:read", "contacts:read", "app:control"],
    });
    await page.navigate(`${APP}/phone`);
    await page.evaluate(FORGET_SESSION);
    await page.navigate(`${APP}/connect?request=${encodeURIComponent(id)}`);
    await page.evaluate(POLICY_WATCH);
    await page.waitForElement("heading", "Sign in");
    await page.fill("Email", users.supervisor.email);
    await page.fill("Password", users.supervisor.password);
    await page.click("button", "Sign in");
    await page.waitForElement("heading", "Claude wants to connect to your account", "main", 20_000);
    await screenshot("connect-light");
    await page.click("button", "Approve");
    await page.waitForElement("heading", "Claude is connected", "main");

    await page.click("link", "Settings", NAV);
    await page.click("link", "Connected apps", "nav[aria-label=Settings]");
    await page.waitForElement("text", "Navigate your app and prepare calls", "main");
    expect(await page.evaluate<boolean>(`Boolean(${matching("main li", "See your recent calls")})`)).toBe(false);
    await screenshot("connected-apps-light");
    await page.click("link", "Account", "nav[aria-label=Settings]");
    await page.waitForElement("heading", "Sign-in email", "main");
    await screenshot("account-light");
    await page.click("link", "SMS", "nav[aria-label=Settings]");
    await page.waitForElement("label", "Signature");
    await screenshot("sms-settings-light");
  });

  it("finds a contact and plays a call's recording beside its transcript", async () => {
    await page.click("link", "Contacts", NAV);
    await page.fill("Search contacts", "priya");
    await clickMatching("main a", "Priya Patel");
    await page.waitForElement("heading", "Priya Patel", "main");
    await page.waitForElement("text", "(415) 555-0142", "main");
    await screenshot("contact-detail-light");
    // Alex's call with Priya was recorded and transcribed.
    await clickMatching("main li", ["Incoming call · Answered", "Alex Agent"], "a");
    await page.waitForElement("text", "Hi Alex, it's Priya. I wanted to confirm the delivery date for our order.", "dialog[open]");
    await clickMatching("dialog[open] button", "Play");
    await played("recording", 0.5);
    await screenshot("call-details-light");
    await pressEscape();
    await page.waitFor("!document.querySelector('dialog[open]')", "the dialog to close");
  });

  it("sends a text and plays a voicemail of the shared box", async () => {
    await page.click("link", "Messages", NAV);
    await clickMatching("ul[aria-label=Conversations] a", "Marcus Chen");
    await page.waitForElement("text", "Running 5 minutes late, sorry!", "main");
    const text = `Sent from the desktop program at ${new Date().toISOString()}`;
    await page.fill("Message to Marcus Chen", text);
    await page.click("button", "Send");
    await page.waitForElement("text", text, "main");
    await screenshot("messages-light");

    await page.click("link", "Voicemail & Missed", NAV);
    await clickMatching("li[aria-label='Voicemail from Priya Patel'] button", "Play");
    await played("voicemail", 1);
    await page.waitFor(matching("li[aria-label='Voicemail from Priya Patel']", "· Listened"), "the voicemail marked listened");
    await screenshot("voicemail-light");
  });

  it("shows the same screens in the dark theme", async () => {
    await page.click("button", "Switch to dark theme");
    await screenshot("voicemail-dark");
    await page.click("link", "Messages", NAV);
    await clickMatching("ul[aria-label=Conversations] a", "Marcus Chen");
    await page.waitForElement("text", "Running 5 minutes late, sorry!", "main");
    await screenshot("messages-dark");
    await page.click("link", "Contacts", NAV);
    await page.fill("Search contacts", "priya");
    await clickMatching("main a", "Priya Patel");
    await page.waitForElement("heading", "Priya Patel", "main");
    await screenshot("contact-detail-dark");
    await page.click("link", "Settings", NAV);
    await page.click("link", "Connected apps", "nav[aria-label=Settings]");
    await page.waitForElement("text", "Navigate your app and prepare calls", "main");
    await screenshot("connected-apps-dark");
    await page.click("button", "Switch to light theme");
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
  });

  it("keeps the consent sentence in order around an app's name with a direction override", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    const { id } = await control<{ id: string }>("POST", "/__test/oauth-requests", {
      clientName: "Evil \u202Eppa",
      redirectUri: "http://127.0.0.1:9/callback",
      scopes: ["account:read", "contacts:read"],
    });
    await page.navigate(`${APP}/connect?request=${encodeURIComponent(id)}`);
    await page.evaluate(POLICY_WATCH);
    await page.waitForElement("heading", "Sign in");
    await page.fill("Email", users.agent.email);
    await page.fill("Password", users.agent.password);
    await page.click("button", "Sign in");
    await page.waitForElement("heading", "Evil ppa wants to connect to your account", "main", 20_000);
    for (const [width, height] of [
      [1600, 1000],
      [1024, 700],
    ]) {
      await page.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
      await screenshot(`connect-outside-name-light-${width}x${height}`);
      await page.click("button", "Switch to dark theme");
      await screenshot(`connect-outside-name-dark-${width}x${height}`);
      await page.click("button", "Switch to light theme");
    }
    await page.cdp.send("Emulation.clearDeviceMetricsOverride");
    await page.click("button", "Deny");
    await page.waitForElement("heading", "Evil ppa was not connected", "main");
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
  });

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
