import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, closeSignedOut, control, NAV, photograph, POLICY_WATCH, FORGET_SESSION } from "./program-page";

// An administration area that does not exist yet, as the owner and as an agent see it, with the
// header's update control, in both themes at 1600×1000 and 1024×700 in the desktop program.

let page: DesktopPage;
let users: SeededWorkspace["users"];

const SIZES = [
  [1600, 1000],
  [1024, 700],
] as const;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
  ({ users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {}));
});

afterAll(async () => {
  await page?.cdp.send("Emulation.clearDeviceMetricsOverride").catch(() => undefined);
  await closeSignedOut(page);
});

async function theme(name: "light" | "dark"): Promise<void> {
  const current = await page.evaluate<string>(`document.documentElement.getAttribute("data-theme")`);
  if (current !== name) await page.click("button", name === "dark" ? "Switch to dark theme" : "Switch to light theme");
  await page.waitFor(`document.documentElement.getAttribute("data-theme") === ${JSON.stringify(name)}`, `the ${name} theme`);
}

async function signIn(user: { email: string; password: string }): Promise<void> {
  await page.navigate(`${APP}/phone`);
  await page.evaluate(FORGET_SESSION);
  await page.navigate(`${APP}/phone`);
  await page.evaluate(POLICY_WATCH);
  await page.waitForElement("heading", "Sign in");
  await page.fill("Email", user.email);
  await page.fill("Password", user.password);
  await page.click("button", "Sign in");
  await page.waitForElement("heading", "Phone", "main", 20_000);
}

const headerText = () => page.evaluate<string>(`document.querySelector("header.app-header").innerText`);

// Every size and theme of the page now shown, with the update control settled.
async function photographAll(name: string): Promise<void> {
  await page.waitFor(`document.querySelector("header .update-control, header button") && !document.querySelector("header .update-control__spin")`,
    "the update control to settle", 30_000);
  expect(await headerText()).not.toMatch(/null|undefined|Update failed/);
  for (const [width, height] of SIZES) {
    await page.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    for (const shade of ["light", "dark"] as const) {
      await theme(shade);
      await photograph(page, `${name}-${width}x${height}-${shade}`);
    }
  }
  await theme("light");
  await page.cdp.send("Emulation.clearDeviceMetricsOverride");
}

describe("administration placeholders in the desktop program", () => {
  it("promise the owner the area's admin controls", async () => {
    await signIn(users.owner);
    await page.click("link", "Audit Log", NAV);
    await page.waitForElement("heading", "Coming soon", "main");
    await page.waitForElement("text", "Admin controls for this area will appear here.", "main");
    await photographAll("placeholder-owner");
  });

  it("tell an agent the area is for the administrators, with nothing to press", async () => {
    await signIn(users.agent);
    await page.click("link", "Audit Log", NAV);
    await page.waitForElement("heading", "Managed by your administrators", "main");
    await page.waitForElement("text", "Audit Log is for your workspace's administrators. There's nothing here for you to change.", "main");
    expect(await page.evaluate<number>(`document.querySelectorAll("main button").length`)).toBe(0);
    await photographAll("placeholder-agent");
  });

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
