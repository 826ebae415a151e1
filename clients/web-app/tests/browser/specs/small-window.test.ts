import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER, fakeProvider } from "../support/phone";

// The screens in a small window (1024×700): the call bar keeps the whole number and its keypad, the
// Voice Assist panel lies over the screen instead of squeezing it, and a list page's "New …" button
// ends where its list ends.

const browser = useBrowser();

const width = (page: Page, selector: string) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().width);
const right = (page: Page, selector: string) => page.locator(selector).first().evaluate((e) => Math.round(e.getBoundingClientRect().right));

describe("a 1024×700 window", () => {
  it.each(["light", "dark"] as const)("%s", async (theme) => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER], theme });
    const page = app.page;
    await page.setViewportSize({ width: 1024, height: 700 });
    await app.signIn(users.owner);
    const provider = fakeProvider(page);
    await provider.connected();
    await shown(page.getByText("Ready for calls"));

    await page.getByLabel("Number to call").fill("(555) 010-0100");
    await page.getByRole("button", { name: "Call", exact: true }).click();
    await page.waitForFunction(() => {
      const handle = (window as unknown as { __velmaraFakeProvider: { calls(): Array<{ state: string }> } }).__velmaraFakeProvider;
      return handle.calls().at(-1)?.state === "trying";
    });
    await provider.answer();
    const stage = page.getByRole("region", { name: "Current call" });
    await shown(stage.getByText("Connected"));
    const name = stage.getByText("(555) 010-0100");
    expect(await name.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
    await stage.getByRole("button", { name: "Keypad" }).click();
    await stage.getByRole("group", { name: "Call keypad" }).getByRole("button", { name: "5", exact: true }).click();
    await shown(stage.getByText("Tones sent: 5"));
    await app.expectAccessible();
    await app.screenshot(`small-call-keypad-${theme}`);
    await stage.getByRole("button", { name: "Hang up" }).click();

    await page.getByRole("button", { name: "Open Voice Assist" }).click();
    await shown(page.getByRole("complementary", { name: "Voice Assist" }));
    expect(await width(page, ".recent-calls")).toBeGreaterThan(300);
    await app.screenshot(`small-phone-voice-assist-${theme}`);
    const rail = page.getByRole("navigation", { name: "Main" });
    for (const [link, ready, shot] of [
      ["Messages", page.getByText("It says E-42."), "messages"],
      ["Voicemail & Missed", page.getByRole("listitem", { name: "Voicemail from Priya Patel" }), "voicemail"],
    ] as const) {
      await rail.getByRole("link", { name: link }).click();
      await shown(ready);
      expect(await width(page, ".ui-page__body")).toBeGreaterThan(600);
      await app.screenshot(`small-${shot}-voice-assist-${theme}`);
    }
    await page.getByRole("button", { name: "Close Voice Assist" }).first().click();

    for (const [link, shot] of [
      ["Disposition sets", "disposition-sets"],
      ["Wrap-up forms", "wrap-up-forms"],
    ] as const) {
      await rail.getByRole("link", { name: link }).click();
      await shown(page.getByRole("heading", { name: link, level: 1 }));
      await shown(page.getByRole("button", { name: "Retire" }).first());
      expect(await right(page, ".ui-page__actions")).toBe(await right(page, ".ui-page__body .ui-list"));
      await page.setViewportSize({ width: 1600, height: 1000 });
      expect(await right(page, ".ui-page__actions")).toBe(await right(page, ".ui-page__body .ui-list"));
      await page.setViewportSize({ width: 1024, height: 700 });
      await app.screenshot(`small-${shot}-${theme}`);
    }
    expect(app.consoleErrors).toEqual([]);
  });
});
