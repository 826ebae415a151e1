import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, closeSignedOut, control, NAV, photograph, POLICY_WATCH, FORGET_SESSION } from "./program-page";

// Long lists in the desktop program (Chromium 102): an owner whose address book holds a few
// hundred more contacts and organisations, and whose workspace a few hundred more missed calls,
// people, numbers and queues. The contacts list keeps only a few screens of rows in the page
// however many it holds, and the keyboard's place when it scrolls away; every long list
// photographed in both themes, in a large and a small window.

let page: DesktopPage;

const SIZES = [
  ["large", 1600, 1000],
  ["small", 1024, 700],
] as const;
const THEMES = ["light", "dark"] as const;

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
});

afterAll(async () => {
  await page?.cdp.send("Emulation.clearDeviceMetricsOverride").catch(() => undefined);
  await closeSignedOut(page);
});

const ROWS = "ul[aria-label=Contacts] > li[aria-posinset]";
const listSize = () => page.evaluate<string | null>(`document.querySelector(${JSON.stringify(ROWS)})?.getAttribute("aria-setsize") ?? null`);
const rowsInPage = () => page.evaluate<number>(`document.querySelectorAll(${JSON.stringify(ROWS)}).length`);
const focusedRow = () => page.evaluate<string | null>(`document.activeElement?.closest(${JSON.stringify(ROWS)})?.getAttribute("aria-posinset") ?? null`);
const scrollList = (to: "top" | "bottom") =>
  page.evaluate(`(() => { let area = document.querySelector("ul[aria-label=Contacts]").parentElement;
    while (area && getComputedStyle(area).overflowY !== "auto") area = area.parentElement;
    area.scrollTop = ${to === "top" ? "0" : "area.scrollHeight"}; return true; })()`);

async function press(key: string, shift = false): Promise<void> {
  for (const type of ["keyDown", "keyUp"]) {
    await page.cdp.send("Input.dispatchKeyEvent", { type, key, code: key, windowsVirtualKeyCode: key === "Tab" ? 9 : 0, modifiers: shift ? 8 : 0 });
  }
}

async function theme(name: "light" | "dark"): Promise<void> {
  const current = await page.evaluate<string>(`document.documentElement.getAttribute("data-theme")`);
  if (current !== name) await page.click("button", name === "dark" ? "Switch to dark theme" : "Switch to light theme");
}

describe("long lists in the desktop program", () => {
  it("keeps a few screens of a long contacts list in the page, and the keyboard's place in it", async () => {
    const { workspace, users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    await control("POST", `/__test/workspaces/${workspace.id}/many-contacts`, { contacts: 400, organizations: 200 });
    await control("POST", `/__test/workspaces/${workspace.id}/long-lists`, { missedCalls: 300, members: 300, numbers: 300, queues: 300 });
    await page.cdp.send("Emulation.setDeviceMetricsOverride", { width: 1600, height: 1000, deviceScaleFactor: 1, mobile: false });
    await page.navigate(`${APP}/phone`);
    await page.evaluate(FORGET_SESSION);
    await page.navigate(`${APP}/contacts`);
    await page.evaluate(POLICY_WATCH);
    await page.fill("Email", users.owner.email);
    await page.fill("Password", users.owner.password);
    await page.click("button", "Sign in");
    await page.waitForElement("button", "Load more contacts", "main", 30_000);
    for (let size = 100; size <= 300; size += 50) {
      await page.click("button", "Load more contacts", "main");
      await page.waitFor(`document.querySelector(${JSON.stringify(ROWS)})?.getAttribute("aria-setsize") === "${size}"`, `${size} contacts`);
    }
    expect(await listSize()).toBe("300");

    await scrollList("top");
    await page.waitFor(`document.querySelector('${ROWS}[aria-posinset="1"]')`, "the first contact");
    expect(await rowsInPage()).toBeLessThan(100);
    await page.evaluate(`document.querySelector('${ROWS}[aria-posinset="1"] a').focus()`);
    await press("Tab");
    expect(await focusedRow()).toBe("2");
    await scrollList("bottom");
    await page.waitFor(`document.querySelector('${ROWS}[aria-posinset="300"]')`, "the last contact");
    expect(await rowsInPage()).toBeLessThan(100);
    expect(await focusedRow()).toBe("2");
    await press("Tab");
    expect(await focusedRow()).toBe("3");
    await press("Tab", true);
    await press("Tab", true);
    expect(await focusedRow()).toBe("1");
  });

  it("shows contacts, organizations and conversations in both themes, large and small", async () => {
    for (const [size, width, height] of SIZES) {
      await page.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
      for (const name of THEMES) {
        await theme(name);
        await page.click("link", "Contacts", NAV);
        await page.waitFor(`document.querySelector("ul[aria-label=Contacts] > li")`, "the contacts list");
        await scrollList("top");
        await photograph(page, `long-contacts-${size}-${name}`);
        await page.click("link", "Organizations", "nav[aria-label=Contacts]");
        await page.waitFor(`document.querySelector("ul[aria-label=Organizations] > li")`, "the organizations list");
        await photograph(page, `long-organizations-${size}-${name}`);
        await page.click("link", "Messages", NAV);
        await page.waitFor(`document.querySelector("ul[aria-label=Conversations] > li")`, "the conversations list");
        await photograph(page, `long-messages-${size}-${name}`);
      }
    }
    await theme("light");
  });

  it("shows recent calls, voicemail, people, numbers and the call centre's lists in both themes, large and small", async () => {
    const screens = [
      ["phone", "/phone", "Recent calls"],
      ["voicemail", "/voicemail", "Open voicemail and missed calls"],
      ["people", "/admin/people", "Members"],
      ["numbers", "/admin/numbers", "Numbers"],
      ["queues", "/admin/queues", "Queues"],
      ["menus", "/admin/menus", "Phone menus"],
      ["disposition-sets", "/admin/disposition-sets", "Disposition sets"],
      ["wrapup-forms", "/admin/wrapup-forms", "Wrap-up forms"],
      // Lists that are short or empty here, shown as they are.
      ["recordings", "/admin/recordings", null],
      ["open-wrapups", "/admin/open-wrapups", null],
    ] as const;
    // The page is loaded anew for each screen: what the content policy refused so far is looked at first.
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    for (const [size, width, height] of SIZES) {
      await page.cdp.send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
      for (const name of THEMES) {
        await theme(name);
        for (const [screen, path, list] of screens) {
          await page.navigate(`${APP}${path}`);
          await page.evaluate(POLICY_WATCH);
          const shown = list ? `ul[aria-label="${list}"] > li[aria-posinset]` : "main h1";
          await page.waitFor(`document.querySelector(${JSON.stringify(shown)})`, `the ${screen} screen`, 30_000);
          if (!list) await page.waitFor(`!document.querySelector(".ui-spinner")`, `the ${screen} screen loaded`);
          await photograph(page, `long-${screen}-${size}-${name}`);
          expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
        }
      }
    }
    await theme("light");
    // Forty screens, each loaded anew.
  }, 480_000);

  it("met no console error and no content-policy refusal", async () => {
    expect(await page.evaluate<string[]>("window.__policy || []")).toEqual([]);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
