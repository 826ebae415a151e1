import { describe, expect, it } from "vitest";
import { control, gone, newWorkspace, shown, useBrowser } from "../support/app";

const browser = useBrowser();

describe("connected apps and the account", () => {
  it("approves some of an app's scopes on /connect, then revokes the grant under Connected apps", async () => {
    const { users } = await newWorkspace();
    const { id } = await control<{ id: string }>("POST", "/__test/oauth-requests", {
      clientName: "Claude",
      redirectUri: "http://127.0.0.1:9/callback",
      scopes: ["account:read", "calls:read", "contacts:read", "contacts:write", "app:control"],
    });
    const app = await browser.open({ path: `/connect?request=${id}` });
    const page = app.page;
    await app.signIn(users.agent);
    await shown(page.getByRole("heading", { name: "Claude wants to connect to your account" }));
    for (const label of ["See your account", "See your recent calls", "See your contacts", "Create and update contacts", "Navigate your app and prepare calls"]) {
      expect(await page.getByRole("checkbox", { name: label }).isChecked()).toBe(true);
    }
    await page.getByRole("checkbox", { name: "Create and update contacts" }).uncheck();
    await page.getByRole("checkbox", { name: "Navigate your app and prepare calls" }).uncheck();
    await app.expectAccessible();
    await app.screenshot("connect-light");
    await page.getByRole("button", { name: "Approve" }).click();
    await shown(page.getByRole("heading", { name: "Claude is connected" }));
    expect(await page.getByRole("link", { name: "Return to Claude" }).getAttribute("href")).toMatch(/^http:\/\/127\.0\.0\.1:9\/callback\?code=/);

    await page.getByRole("link", { name: "Settings › Connected apps" }).click();
    const granted = page.getByRole("list", { name: "What Claude may do" });
    await shown(granted);
    expect(await granted.getByRole("listitem").allInnerTexts()).toEqual(["See your account", "See your recent calls", "See your contacts"]);
    await app.expectAccessible();
    await app.screenshot("connected-apps-light");
    await page.getByRole("button", { name: "Disconnect Claude" }).click();
    await page.getByRole("dialog", { name: "Disconnect Claude?" }).getByRole("button", { name: "Disconnect" }).click();
    await shown(page.getByText("No connected apps"));

    // The request was answered: opening it again says so.
    await app.goto(`/connect?request=${id}`);
    await shown(page.getByText("This connection request was already answered."));
  });

  it("changes the profile and the sign-in email, and saves the SMS settings", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ path: "/settings/account" });
    const page = app.page;
    await app.signIn(users.agent);
    await page.getByLabel("Name").fill("Alexandra Agent");
    await page.getByLabel("Job title").fill("Customer success");
    await page.getByRole("button", { name: "Save profile" }).click();
    await shown(page.getByText("Profile saved."));
    // The header follows the new name.
    await shown(page.getByRole("banner").getByText("Alexandra Agent"));

    const email = `alexandra-${Date.now()}@demo.velmara.test`;
    await page.getByLabel("New sign-in email").fill(email);
    await page.getByRole("button", { name: "Change email" }).click();
    const confirm = page.getByRole("dialog", { name: "Confirm your password" });
    await confirm.getByLabel("Password").fill("not-the-password");
    await confirm.getByRole("button", { name: "Confirm" }).click();
    await shown(confirm.getByText("That password isn't right."));
    await confirm.getByLabel("Password").fill(users.agent.password);
    await confirm.getByRole("button", { name: "Confirm" }).click();
    await gone(confirm);
    await shown(page.getByText(`We sent a code to ${email}.`, { exact: false }));
    await app.expectAccessible();
    await app.screenshot("account-light");
    const { code } = await control<{ code: string }>("GET", `/__test/email-changes/${users.agent.id}`);
    await page.getByLabel("Code").fill(code);
    await page.getByRole("button", { name: "Confirm new email" }).click();
    await shown(page.getByText(`You now sign in with ${email}.`));

    await page.getByRole("navigation", { name: "Settings" }).getByRole("link", { name: "SMS" }).click();
    await page.getByLabel("Signature").fill("— Alexandra, Velmara Demo");
    await page.getByLabel("Enter sends a message (Shift+Enter starts a new line)").uncheck();
    await page.getByRole("button", { name: "Save" }).click();
    await shown(page.getByText("SMS settings saved."));
    await app.expectAccessible();
    await app.screenshot("sms-settings-light");
    expect(app.consoleErrors.filter((e) => !e.includes("status of 401"))).toEqual([]);
  });
});
