import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, closeSignedOut, control, photograph, POLICY_WATCH, FORGET_SESSION, NAV } from "./program-page";

// The administration screens and Voice Assist inside the desktop program (Chromium 102, its content
// policy), each photographed in both themes.

let page: DesktopPage;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
});

afterAll(() => closeSignedOut(page));

const screenshot = (name: string) => photograph(page, name);

// The Voice Assist conversation contains this text (each entry starts with who said it).
function conversationHas(text: string): string {
  return `(document.querySelector("#voice-assist-panel ol")?.textContent ?? "").includes(${JSON.stringify(text)})`;
}

describe("the administration screens in the desktop program", () => {
  it("shows Numbers & Devices, People, Texting and Numbers to the owner in both themes", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    await page.navigate(`${APP}/phone`);
    await page.evaluate(FORGET_SESSION);
    await page.navigate(`${APP}/admin/numbers-devices`);
    await page.evaluate(POLICY_WATCH);
    await page.waitForElement("heading", "Sign in");
    await page.fill("Email", users.owner.email);
    await page.fill("Password", users.owner.password);
    await page.click("button", "Sign in");
    await page.waitForElement("heading", "Numbers & Devices", "main", 20_000);

    const screens: Array<[string, string, string]> = [
      ["Numbers & Devices", "Phone provider account", "admin-numbers-devices"],
      ["People", "Sam Supervisor", "admin-people"],
      ["Texting", "Numbers cleared for texting", "admin-texting"],
      ["Numbers", "Rings Olivia Owner for 25 s", "admin-numbers"],
    ];
    for (const theme of ["light", "dark"]) {
      for (const [link, text, name] of screens) {
        await page.click("link", link, NAV);
        await page.waitForElement("heading", link, "main");
        await page.waitForElement("text", text, "main");
        await screenshot(`${name}-${theme}`);
      }
      await page.click("button", theme === "light" ? "Switch to dark theme" : "Switch to light theme");
    }
  });

  it("answers in the Voice Assist panel and asks before it runs its tool", async () => {
    await page.click("link", "Phone", NAV);
    await page.waitForElement("heading", "Phone", "main");
    await page.click("button", "Open Voice Assist");
    await page.click("button", "Start Voice Assist");
    await page.waitFor(conversationHas("Hi, I'm Voice Assist. Ask me to open a part of the app, like your contacts."), "Voice Assist's greeting", 20_000);
    await page.fill("Ask Voice Assist", "open my contacts");
    await page.click("button", "Send");
    await page.waitForElement("heading", "Allow: Open Contacts?", "#voice-assist-panel", 20_000);
    await screenshot("voice-assist-light");
    await page.click("button", "Allow");
    await page.waitForElement("heading", "Contacts", "main");
    await page.click("button", "End conversation");
    await page.waitForElement("button", "Start Voice Assist", "#voice-assist-panel");
    await page.click("button", "Close Voice Assist");
  });

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
