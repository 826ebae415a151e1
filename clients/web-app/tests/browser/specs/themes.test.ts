import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";

const browser = useBrowser();

describe("the main screens in both themes", () => {
  it.each(["light", "dark"] as const)("%s", async (theme) => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme });
    await shown(app.page.getByRole("heading", { name: "Sign in" }));
    await app.screenshot(`sign-in-${theme}`);
    await app.signIn(users.owner);
    for (const [path, name, heading] of [
      ["/phone", "phone", "Phone"],
      ["/settings/account", "settings", "Account"],
      ["/campaigns", "coming-soon", "Campaigns"],
      ["/more", "more", "More"],
    ] as const) {
      await app.goto(path);
      await shown(app.page.getByRole("heading", { name: heading, level: 1 }));
      await app.page.evaluate(() => document.fonts.ready);
      await app.expectAccessible();
      await app.screenshot(`${name}-${theme}`);
    }
    expect(await app.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(theme);
    // Inter comes from the application's own origin.
    expect(await app.page.evaluate(() => document.fonts.check("14px Inter"))).toBe(true);
  });
});
