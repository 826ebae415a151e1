import { describe, expect, inject, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";

const browser = useBrowser();

const ALL = [
  "Phone", "Contacts", "Messages", "Queue", "Live", "Campaigns", "Voicemail & Missed",
  "Numbers & Devices", "Texting", "Phone menus", "Queues", "People", "Numbers", "Disposition sets", "Wrap-up forms",
  "Open wrap-ups", "Reports & Analytics", "Recordings", "Integrations", "Recording & Compliance", "Locations",
  "Audit Log", "AI/Insights", "Settings", "Admin Notifications",
];


describe("gated pages and placeholders", () => {
  it("sends an agent away from the live board", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.agent);
    for (const path of ["/live/tv", "/live"]) {
      await app.page.goto(new URL(path, inject("appUrl")).toString());
      await app.page.waitForURL(/\/phone$/);
      await shown(app.page.getByRole("heading", { name: "Phone", level: 1 }));
    }
  });

  it("shows a gated page as not available, with the texting text for messaging", async () => {
    const { users } = await newWorkspace({ messaging: false, preview: true, callcenter: false });
    const app = await browser.open({ path: "/messages" });
    await app.signIn(users.owner);
    await shown(app.page.getByRole("heading", { name: "You don't have access", level: 1 }));
    await shown(app.page.getByText("Texting isn't enabled for this workspace."));
    await app.expectAccessible();
    await app.page.goto(new URL("/admin/queues", inject("appUrl")).toString());
    await shown(app.page.getByText("This page isn't available for your workspace or device."));
    await app.page.getByRole("link", { name: "Back to Phone" }).click();
    await shown(app.page.getByRole("heading", { name: "Phone", level: 1 }));
  });

  it("shows Coming soon for the areas that do not exist yet", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ path: "/campaigns" });
    await app.signIn(users.owner);
    await shown(app.page.getByRole("heading", { name: "Coming soon" }));
    await shown(app.page.getByText("Workspace tools for this area will appear here."));
    await app.page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Audit Log" }).click();
    await shown(app.page.getByText("Admin controls for this area will appear here."));
    await app.page.goto(new URL("/settings/notifications", inject("appUrl")).toString());
    await shown(app.page.getByRole("heading", { name: "Coming soon" }));
  });

  it("tells an agent an administration area is not theirs, with nothing to press", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ path: "/admin/audit-log" });
    await app.signIn(users.agent);
    const main = app.page.locator("#main-content");
    await shown(main.getByRole("heading", { name: "Managed by your administrators" }));
    await shown(main.getByText("Audit Log is for your workspace's administrators. There's nothing here for you to change."));
    expect(await main.getByText("Admin controls for this area will appear here.").count()).toBe(0);
    expect(await main.getByRole("button").count()).toBe(0);
    await app.expectAccessible();
    await app.page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Campaigns" }).click();
    await shown(main.getByText("Workspace tools for this area will appear here."));
  });

  it("moves through every entry of the owner's navigation without an error", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.owner);
    const nav = app.page.getByRole("navigation", { name: "Main" });
    for (const name of ALL) {
      await nav.getByRole("link", { name, exact: true }).click();
      const expectedTitle = name === "Settings" ? "Account" : name;
      await shown(app.page.getByRole("heading", { name: expectedTitle, level: 1 }));
    }
    await app.page.goto(new URL("/settings", inject("appUrl")).toString());
    await app.page.waitForURL(/\/settings\/account$/);
    await app.page.goto(new URL("/more", inject("appUrl")).toString());
    await shown(app.page.locator("#main-content").getByRole("link", { name: "Voicemail & Missed" }));
    await app.page.goto(new URL("/no/such/place", inject("appUrl")).toString());
    await app.page.waitForURL(/\/phone$/);
    expect(app.consoleErrors).toEqual([]);
  });
});

