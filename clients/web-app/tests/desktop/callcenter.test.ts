import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, closeSignedOut, control, photograph, POLICY_WATCH, FORGET_SESSION, NAV } from "./program-page";

// The call-centre screens inside the desktop program (Chromium 102, its content policy): a
// supervisor's Queue screen, the live board and its full-screen view, photographed in both themes.

let page: DesktopPage;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
});

afterAll(() => closeSignedOut(page));

const screenshot = (name: string) => photograph(page, name);

describe("the call-centre screens in the desktop program", () => {
  it("shows the Queue screen and the live board in both themes", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    await page.navigate(`${APP}/phone`);
    await page.evaluate(FORGET_SESSION);
    await page.navigate(`${APP}/queue`);
    await page.evaluate(POLICY_WATCH);
    await page.waitForElement("heading", "Sign in");
    await page.fill("Email", users.supervisor.email);
    await page.fill("Password", users.supervisor.password);
    await page.click("button", "Sign in");
    await page.waitForElement("heading", "Queue", "main", 20_000);
    await page.waitForElement("text", "Alex Agent", "main");
    await screenshot("queue-light");
    await page.click("link", "Live", NAV);
    await page.waitForElement("text", "Marcus Chen", "main");
    await screenshot("live-board-light");

    await page.click("button", "Switch to dark theme");
    await page.waitForElement("text", "Marcus Chen", "main");
    await screenshot("live-board-dark");
    await page.click("link", "TV view");
    await page.waitForElement("heading", "Live board");
    await page.waitForElement("text", "Alex Agent");
    await screenshot("live-tv-dark");
    await page.navigate(`${APP}/queue`);
    await page.waitForElement("text", "Alex Agent", "main", 20_000);
    await screenshot("queue-dark");
    await page.click("button", "Switch to light theme");
    await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
  });

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
