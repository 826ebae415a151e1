import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";

const browser = useBrowser();

describe("sign-in", () => {
  it("signs the owner in and shows the navigation", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await shown(app.page.getByRole("heading", { name: "Sign in" }));
    await app.expectAccessible();
    await app.signIn(users.owner);
    await app.page.waitForURL(/\/phone$/);
    await shown(app.page.getByRole("heading", { name: "Phone", level: 1 }));
    await app.expectAccessible();
    expect(app.consoleErrors).toEqual([]);
  });
});
