import { describe, expect, inject, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";

const browser = useBrowser();

describe("sign-in", () => {
  it("signs the owner in, keeps the session across a reload, and signs out", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ path: "/contacts" });
    await shown(app.page.getByRole("heading", { name: "Sign in" }));
    await app.expectAccessible();
    await app.signIn(users.owner);
    // The address asked for before sign-in is where the user lands.
    await app.page.waitForURL(/\/contacts$/);
    await shown(app.page.getByRole("heading", { name: "Contacts", level: 1 }));
    await app.page.reload();
    await shown(app.page.getByRole("heading", { name: "Contacts", level: 1 }));
    await app.page.getByRole("button", { name: "Sign out" }).click();
    await shown(app.page.getByRole("heading", { name: "Sign in" }));
    expect(await app.page.evaluate(() => localStorage.getItem("velmara.web-app.auth-session.v1"))).toBeNull();
    expect(app.consoleErrors).toEqual([]);
  });

  it("gives the next user a fresh start: home, an empty dialler, the Voice Assist panel closed", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark" });
    const page = app.page;
    await app.signIn(users.owner);
    await page.getByLabel("Number to call").fill("(555) 010-0100");
    await page.getByRole("button", { name: "Open Voice Assist" }).click();
    await shown(page.getByRole("complementary", { name: "Voice Assist" }));
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "People" }).click();
    await shown(page.getByRole("heading", { name: "People", level: 1 }));
    await page.getByRole("button", { name: "Sign out" }).click();
    await shown(page.getByRole("heading", { name: "Sign in" }));
    expect(new URL(page.url()).pathname).toBe("/");

    await app.signIn(users.agent);
    await shown(page.getByRole("heading", { name: "Phone", level: 1 }));
    expect(new URL(page.url()).pathname).toBe("/phone");
    expect(await page.getByLabel("Number to call").inputValue()).toBe("");
    await shown(page.getByRole("button", { name: "Open Voice Assist" }));
    expect(await page.getByRole("complementary", { name: "Voice Assist" }).count()).toBe(0);
    await app.screenshot("next-user-home-dark");
    expect(app.consoleErrors).toEqual([]);
  });

  it("says a wrong password is wrong", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.page.getByLabel("Email").fill(users.agent.email);
    await app.page.getByLabel("Password").fill("not-the-password");
    await app.page.getByRole("button", { name: "Sign in" }).click();
    await shown(app.page.getByRole("alert").filter({ hasText: "Incorrect email or password." }));
    await app.expectAccessible();
  });

  it("says when the API cannot be reached", async () => {
    const app = await browser.open();
    // The back-end's port refuses connections for this page, as a stopped back-end does.
    await app.page.route(`${inject("apiUrl")}/**`, (route) => route.abort("connectionrefused"));
    await app.page.getByLabel("Email").fill("someone@demo.velmara.test");
    await app.page.getByLabel("Password").fill("whatever-it-is");
    await app.page.getByRole("button", { name: "Sign in" }).click();
    await shown(app.page.getByText("Can't reach the Velmara API. Check your connection and try again."));
  });
});
