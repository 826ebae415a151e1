import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";

const browser = useBrowser();

// The main screens as a person sees them, in both themes: axe finds no serious or critical
// violation (colour contrast included), and the screenshots go to build/screenshots/browser/.
describe("the main screens in both themes", () => {
  it.each(["light", "dark"] as const)("%s", async (theme) => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme });
    await shown(app.page.getByRole("heading", { name: "Sign in" }));
    await app.page.evaluate(() => document.fonts.ready);
    await app.screenshot(`sign-in-${theme}`);
    await app.signIn(users.owner);
    const rail = app.page.getByRole("navigation", { name: "Main" });
    for (const [link, name, heading] of [
      ["Phone", "phone", "Phone"],
      ["Settings", "settings", "Account"],
      ["Campaigns", "coming-soon", "Campaigns"],
    ] as const) {
      await rail.getByRole("link", { name: link, exact: true }).click();
      await shown(app.page.getByRole("heading", { name: heading, level: 1 }));
      await app.expectAccessible();
      await app.screenshot(`${name}-${theme}`);
    }
    await app.goto("/more");
    await shown(app.page.getByRole("heading", { name: "More", level: 1 }));
    await app.screenshot(`more-${theme}`);
    expect(await app.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe(theme);
    // Inter comes from the application's own origin.
    expect(await app.page.evaluate(() => document.fonts.check("14px Inter"))).toBe(true);
  });
});
