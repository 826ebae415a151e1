import { describe, expect, inject, it } from "vitest";
import { control, newWorkspace, shown, useBrowser } from "../support/app";

const browser = useBrowser();

describe("workspaces, password resets and invitations", () => {
  it("starts a workspace", async () => {
    const app = await browser.open();
    await app.page.getByRole("button", { name: "Start your workspace" }).click();
    await shown(app.page.getByRole("heading", { name: "Start your workspace" }));
    await app.expectAccessible();
    await app.page.getByLabel("Company or team name").fill("Harbor Dental");
    await app.page.getByLabel("Work email").fill(`founder-${Date.now()}-${Math.random().toString(36).slice(2)}@harbor.test`);
    await app.page.getByLabel("Password").fill("harbor-dental-1");
    await app.page.getByRole("button", { name: "Create workspace" }).click();
    await shown(app.page.getByRole("heading", { name: "Phone", level: 1 }));
    // The new owner administers the workspace.
    expect(await app.navigationNames()).toContain("People");
  });

  it("resets a forgotten password", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.page.getByRole("button", { name: "Forgot password?" }).click();
    await app.page.getByLabel("Email").fill(users.supervisor.email);
    await app.page.getByRole("button", { name: "Send reset link" }).click();
    await shown(app.page.getByText(/a reset link is on its way/));
    const { token } = await control<{ token: string }>("GET", `/__test/password-resets?email=${encodeURIComponent(users.supervisor.email)}`);

    await app.page.goto(new URL(`/reset-password?token=${token}`, inject("appUrl")).toString());
    await app.page.getByLabel("New password", { exact: true }).fill("brand-new-password");
    await app.page.getByLabel("Confirm new password").fill("brand-new-password");
    await app.page.getByRole("button", { name: "Change password" }).click();
    await shown(app.page.getByText("Your password was changed. Sign in with your new password."));
    await app.expectAccessible();
    await app.page.getByRole("link", { name: "Back to sign in" }).click();
    await app.signIn({ email: users.supervisor.email, password: "brand-new-password" });
  });

  it("accepts an invitation", async () => {
    const { workspace } = await newWorkspace();
    const email = `newcomer-${Date.now()}-${Math.random().toString(36).slice(2)}@demo.velmara.test`;
    const { token } = await control<{ token: string }>("POST", "/__test/invites", { workspaceId: workspace.id, email, roles: ["agent"] });
    const app = await browser.open({ path: `/invite/accept?token=${token}` });
    await shown(app.page.getByRole("heading", { name: "Join Velmara Demo" }));
    await app.expectAccessible();
    await app.page.getByLabel("Choose a password").fill("newcomer-password");
    await app.page.getByRole("button", { name: "Accept invitation" }).click();
    await shown(app.page.getByRole("heading", { name: "Phone", level: 1 }));
    expect(await app.navigationNames()).not.toContain("Live");
  });
});
