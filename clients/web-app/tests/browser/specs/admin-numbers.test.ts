import { describe, expect, it } from "vitest";
import { control, gone, newWorkspace, shown, useBrowser } from "../support/app";
import { note, screenshotBothThemes } from "../support/admin";

const browser = useBrowser();

describe("numbers administration", () => {
  it("searches and buys a number after the confirmation of its price, assigns, routes and makes it primary", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    const page = app.page;
    await app.signIn(users.owner);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Numbers & Devices" }).click();
    await shown(page.getByRole("heading", { name: "Numbers & Devices", level: 1 }));
    await shown(page.getByRole("list", { name: "Readiness" }));
    await screenshotBothThemes(app, "admin-numbers-devices");

    // Search with the filters and buy one, after the confirmation that names the price.
    await page.getByRole("button", { name: "Buy numbers" }).click();
    const buy = page.getByRole("dialog", { name: "Buy numbers" });
    await buy.getByLabel("Area code").fill("212");
    await buy.getByLabel("City").fill("New York");
    await buy.getByRole("button", { name: "Search" }).click();
    await shown(buy.getByRole("list", { name: "Available numbers" }));
    await buy.getByRole("checkbox", { name: "(212) 555-1200" }).check();
    await screenshotBothThemes(app, "admin-buy-numbers");
    await buy.getByRole("button", { name: "Buy 1 number" }).click();
    const confirmBuy = page.getByRole("dialog", { name: "Buy this number?" });
    await shown(confirmBuy.getByText("This costs $1.00 now and $1.00 a month until the number is released."));
    await confirmBuy.getByRole("button", { name: "Buy", exact: true }).click();
    await note(app, "Your new numbers are ready.");
    const numbers = page.getByRole("list", { name: "Numbers" });
    const bought = numbers.getByRole("button", { name: "(212) 555-1200" });
    await bought.click();
    const panel = page.getByRole("complementary", { name: "(212) 555-1200" });

    await panel.getByLabel("Assigned to").selectOption({ label: "Alex Agent" });
    await panel.getByRole("button", { name: "Assign" }).click();
    await note(app, "(212) 555-1200 is now Alex Agent's.");
    await panel.getByLabel("Inbound calls").selectOption({ label: "Follow its call handling in Numbers" });
    await panel.getByRole("button", { name: "Route" }).click();
    await note(app, "Calls to (212) 555-1200 go their new way.");
    await panel.getByRole("button", { name: "Make primary" }).click();
    await shown(panel.getByText("This is the number your workspace is known by."));
    expect(app.consoleErrors).toEqual([]);
  });

  it("sets a number's emergency address through the places search and releases it after the confirmation; the protected main number says so", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    const page = app.page;
    await app.signIn(users.owner);
    await app.goto("/admin/numbers-devices");
    const numbers = page.getByRole("list", { name: "Numbers" });
    const released = numbers.getByRole("button", { name: "(415) 555-0102" });
    await released.click();
    const panel = page.getByRole("complementary", { name: "(415) 555-0102" });

    // The emergency address through the places search.
    await panel.getByRole("button", { name: "Set emergency address" }).click();
    const address = page.getByRole("dialog", { name: "Emergency address for (415) 555-0102" });
    await address.getByRole("combobox", { name: "Find the address" }).pressSequentially("1600 broad");
    await address.getByRole("option", { name: /1600 Broadway/ }).click();
    await shown(address.getByLabel("Street address").and(page.locator('[value="1600 Broadway"]')));
    expect(await address.getByLabel("Postal code").inputValue()).toBe("10019");
    await screenshotBothThemes(app, "admin-emergency-address");
    await address.getByRole("button", { name: "Save address" }).click();
    await shown(panel.getByText("1600 Broadway, New York, NY 10019, US"));
    await screenshotBothThemes(app, "admin-number-panel");

    // The protected main number can't be released: the API's text says why.
    await numbers.getByRole("button", { name: "(415) 555-0101" }).click();
    const main = page.getByRole("complementary", { name: "(415) 555-0101" });
    await main.getByRole("button", { name: "Release number" }).click();
    const confirmMain = page.getByRole("dialog", { name: "Release (415) 555-0101?" });
    await confirmMain.getByRole("button", { name: "Release number" }).click();
    await shown(confirmMain.getByRole("alert").getByText("This number is protected and can't be changed here."));
    await confirmMain.getByRole("button", { name: "Cancel" }).click();
    await shown(main.getByText("This is the number your workspace is known by."));

    // Releasing asks first; cancelling keeps the number.
    await released.click();
    await panel.getByRole("button", { name: "Release number" }).click();
    const confirmRelease = page.getByRole("dialog", { name: "Release (415) 555-0102?" });
    await shown(confirmRelease.getByText(/This can't be undone/));
    await confirmRelease.getByRole("button", { name: "Cancel" }).click();
    await shown(released);
    await panel.getByRole("button", { name: "Release number" }).click();
    await confirmRelease.getByRole("button", { name: "Release number" }).click();
    await note(app, "(415) 555-0102 was released.");
    await gone(released);
    const releases = await control<{ requests: Array<{ path: string; body: unknown; status: number }> }>(
      "GET",
      `/__test/requests?userId=${users.owner.id}&path=/provisioning/numbers/`,
    );
    expect(releases.requests.filter((r) => r.path.endsWith("/release")).map((r) => r.status)).toEqual([409, 200]);
    expect(app.consoleErrors.filter((e) => !/409/.test(e))).toEqual([]);
  });

  it("sets a number's ring targets and business hours", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark" });
    const page = app.page;
    await app.signIn(users.owner);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Numbers", exact: true }).click();
    await shown(page.getByRole("heading", { name: "Numbers", level: 1 }));
    await screenshotBothThemes(app, "admin-numbers");
    await page.getByRole("link", { name: "(415) 555-0101" }).click();
    await shown(page.getByRole("heading", { name: "(415) 555-0101", level: 1 }));
    await shown(page.getByText("Rings Olivia Owner for 25 s"));

    await page.getByRole("checkbox", { name: "Sam Supervisor" }).check();
    await page.getByLabel("How").selectOption({ label: "One after another, in this order" });
    await page.getByRole("button", { name: "Save ring targets" }).click();
    await shown(page.getByText("Rings Olivia Owner and Sam Supervisor one after another for 25 s"));

    await page.getByRole("checkbox", { name: "Open around the clock" }).uncheck();
    await page.getByLabel("Time zone").fill("America/New_York");
    await page.getByLabel("Monday closes").fill("18:30");
    await page.getByRole("checkbox", { name: "Open on Friday" }).uncheck();
    await page.getByRole("button", { name: "Save hours" }).click();
    await shown(page.getByText("4 days a week, hours vary (America/New_York)"));

    await page.getByLabel("When nobody answers, or outside hours").selectOption({ label: "Forward to another number" });
    await page.getByLabel("Forward to").fill("(617) 555-0163");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await shown(page.getByText("Unanswered calls are forwarded to (617) 555-0163"));
    await screenshotBothThemes(app, "admin-number-call-handling");
  });

  it("keeps agents out of the administration", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.agent);
    const names = await app.navigationNames();
    for (const admin of ["Numbers & Devices", "Texting", "People", "Numbers"]) expect(names).not.toContain(admin);
    for (const path of ["/admin/numbers-devices", "/admin/texting", "/admin/texting/new", "/admin/numbers", "/admin/numbers/num_x"]) {
      await app.goto(path);
      await shown(app.page.getByRole("heading", { name: "Phone", level: 1 }));
      expect(new URL(app.page.url()).pathname).toBe("/phone");
    }
    // People is gated by the permission itself: the page says so instead.
    for (const path of ["/admin/people", `/admin/people/${users.owner.id}`]) {
      await app.goto(path);
      await shown(app.page.getByRole("heading", { name: "You don't have access", level: 1 }));
    }
    const adminReads = await control<{ requests: unknown[] }>("GET", `/__test/requests?userId=${users.agent.id}&path=/v1/members`);
    expect(adminReads.requests).toEqual([]);
  });
});
