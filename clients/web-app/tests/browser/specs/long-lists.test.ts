import { beforeAll, describe, expect, it } from "vitest";
import type { SeededWorkspace } from "../../../../../infra/dev-backend/src/store/seed";
import { control, newWorkspace, shown, useBrowser } from "../support/app";
import { eventually, realtimeControl, settledRequests, subscribed } from "../support/realtime";

const browser = useBrowser();

// Each long list keeps a few screens of its rows in the page, tells each row's place in the
// whole list, pages with "Load more" as before, and keeps the keyboard's place when it scrolls.
// Recent calls are few (the newest only) but go through the same list.
const LISTS = [
  { path: "/voicemail", name: "Open voicemail and missed calls", more: "Load more", rows: 200 },
  { path: "/admin/people", name: "Members", rows: 200 },
  { path: "/admin/numbers", name: "Numbers", rows: 200 },
  { path: "/admin/queues", name: "Queues", rows: 200 },
  { path: "/phone", name: "Recent calls", rows: 1 },
] as const;

describe("long lists", () => {
  // One workspace with every long list; each list gets a test (and a time budget) of its own.
  let seeded: SeededWorkspace;
  beforeAll(async () => {
    seeded = await newWorkspace();
    await control("POST", `/__test/workspaces/${seeded.workspace.id}/long-lists`, { missedCalls: 200, members: 200, numbers: 200, queues: 200 });
  });

  it.each(LISTS)("keeps $name light, and the keyboard's place in it", async (list) => {
    const app = await browser.open({ path: list.path });
    const page = app.page;
    await app.signIn(seeded.users.owner);

    const rows = `ul[aria-label="${list.name}"] > li[aria-posinset]`;
    const size = () => page.evaluate((selector) => Number(document.querySelector(selector)?.getAttribute("aria-setsize") ?? 0), rows);
    await shown(page.locator(rows).first(), 15_000);
    if ("more" in list) {
      while ((await size()) < list.rows) {
        const before = await size();
        await page.getByRole("button", { name: list.more, exact: true }).click();
        await page.waitForFunction(([selector, n]) => Number(document.querySelector(selector as string)?.getAttribute("aria-setsize")) > (n as number), [rows, before], {
          timeout: 30_000,
        });
      }
    }
    const scrollTo = (where: "top" | "bottom") =>
      page.locator(`ul[aria-label="${list.name}"]`).evaluate((ul, to) => {
        let area = ul.parentElement;
        while (area && getComputedStyle(area).overflowY !== "auto") area = area.parentElement;
        if (area) area.scrollTop = to === "top" ? 0 : area.scrollHeight;
      }, where);
    const total = await size();
    await scrollTo("top");
    await shown(page.locator(`${rows}[aria-posinset="1"]`));
    expect(total, list.name).toBeGreaterThanOrEqual(list.rows);
    // Every row in the page tells its place in the whole list.
    const places = await page.locator(rows).evaluateAll((items) => items.map((item) => Number(item.getAttribute("aria-posinset"))));
    expect(places[0], list.name).toBe(1);
    if (total < 100) {
      expect(places, list.name).toEqual(Array.from({ length: total }, (_, i) => i + 1));
      await app.expectAccessible(`ul[aria-label="${list.name}"]`);
      expect(app.consoleErrors).toEqual([]);
      return;
    }
    expect(places.length, list.name).toBeLessThan(100);

    const focusedRow = () =>
      page.evaluate((selector) => document.activeElement?.closest(selector.replace("[aria-posinset]", ""))?.getAttribute("aria-posinset") ?? null, rows);

    // From the last control of the first row, Tab goes to the second row.
    await page.locator(`${rows}[aria-posinset="1"]`).locator("a, button").last().focus();
    await page.keyboard.press("Tab");
    expect(await focusedRow(), list.name).toBe("2");
    // Scrolled to the end, the focused row stays in the page, and Shift+Tab goes back from it.
    await scrollTo("bottom");
    await shown(page.locator(`${rows}[aria-posinset="${total}"]`));
    expect(await page.locator(rows).count(), list.name).toBeLessThan(100);
    expect(await focusedRow(), list.name).toBe("2");
    await page.keyboard.press("Shift+Tab");
    expect(await focusedRow(), list.name).toBe("1");
    // The list itself: the whole screen is checked by each screen's own test.
    await app.expectAccessible(`ul[aria-label="${list.name}"]`);
    expect(app.consoleErrors).toEqual([]);
  });

  it("keeps the page Load more asked for when the list is read again meanwhile", async () => {
    const { workspace, users } = await newWorkspace();
    await control("POST", `/__test/workspaces/${workspace.id}/long-lists`, { missedCalls: 60 });
    const app = await browser.open({ path: "/phone" });
    const page = app.page;
    await app.signIn(users.owner);
    await app.goto("/voicemail");
    const rows = `ul[aria-label="Open voicemail and missed calls"] > li[aria-posinset]`;
    await shown(page.locator(rows).first(), 15_000);
    // The reads that the subscriptions' start makes are over.
    await subscribed(users.owner.id);
    await settledRequests(users.owner.id, "/call-sessions");

    // The next page is slow to come, and a call changes meanwhile.
    const nextPages: string[] = [];
    await page.route(/\/call-sessions\?.*cursor=/, async (route) => {
      nextPages.push(route.request().url());
      if (nextPages.length === 1) await new Promise((resolve) => setTimeout(resolve, 5_000));
      await route.continue();
    });
    await page.getByRole("button", { name: "Load more", exact: true }).click();
    await realtimeControl("POST", "publish", { channel: `company:${workspace.id}`, data: { type: "cdr.call_session.updated", payload: { callSessionId: "cs_elsewhere" } } });
    await page.waitForFunction((selector) => Number(document.querySelector(selector)?.getAttribute("aria-setsize")) === 50, rows, { timeout: 30_000 });
    // The change came after that page was asked for: both pages are read again, and the list keeps them.
    await eventually(async () => nextPages.length === 2, "the second page read again", 15_000);
    await settledRequests(users.owner.id, "/call-sessions");
    expect(await page.locator(rows).first().getAttribute("aria-setsize")).toBe("50");
    expect(app.consoleErrors).toEqual([]);
  });
});

