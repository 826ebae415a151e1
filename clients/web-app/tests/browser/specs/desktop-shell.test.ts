import { describe, expect, it } from "vitest";
import { control, gone, newWorkspace, shown, useBrowser } from "../support/app";
import { fakeDesktop, fakeDesktopScript } from "../support/fake-desktop";
import { FAKE_PROVIDER, fakeProvider, requestsOf } from "../support/phone";

const browser = useBrowser();

const GOOGLE_REPLY = (code: string) => ({ code, codeVerifier: "verifier-0123456789", redirectUri: "http://127.0.0.1:49152/callback", nonce: "nonce-1" });

describe("in the desktop shell", () => {
  it("signs in with Google through the shell and the web API", async () => {
    const { users } = await newWorkspace();
    const code = `code-${Math.random().toString(36).slice(2)}`;
    await control("POST", "/__test/google-codes", { code, email: users.supervisor.email });
    const app = await browser.open({ desktop: fakeDesktopScript({ replies: { google_sign_in: { pending: true } } }), path: "/connect?request=r1" });
    await app.page.getByRole("button", { name: "Continue with Google" }).click();
    await shown(app.page.getByText("Complete sign-in in your browser…"));
    await app.expectAccessible();
    await app.screenshot("google-waiting-light");
    expect(await fakeDesktop(app.page).settle("google_sign_in", GOOGLE_REPLY(code))).toBe(1);
    await shown(app.page.getByRole("navigation", { name: "Main" }));
    // The consent page asked for before sign-in is where the user comes back to.
    await app.page.waitForURL(/\/connect\?request=r1$/);
    const requests = await control<{ requests: { path: string; status: number }[] }>("GET", "/__test/requests?path=/auth/google");
    expect(requests.requests.some((r) => r.status === 200)).toBe(true);
  });

  it("cancels a Google sign-in and shows no error for the cancel", async () => {
    const app = await browser.open({ desktop: fakeDesktopScript({ replies: { google_sign_in: { pending: true } } }) });
    await app.page.getByRole("button", { name: "Continue with Google" }).click();
    await app.page.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(async () => (await fakeDesktop(app.page).calls()).map((c) => c.name)).toContain("google_sign_in_cancel");
    await fakeDesktop(app.page).settle("google_sign_in", { error: "google_signin_cancelled" });
    await shown(app.page.getByRole("button", { name: "Continue with Google" }));
    expect(await app.page.getByRole("alert").count()).toBe(0);
  });

  it.each([
    ["a time-out shows nothing", "google_signin_timeout", null],
    ["a build without a client id says so", "google_signin_unconfigured", "Google sign-in isn't set up in this build."],
    ["a code without a sentence of its own shows none of it", "google_signin_port_unavailable", "Sign-in didn't go through. Try again."],
    ["an empty failure says Google sign-in didn't work", "", "Google sign-in didn't work. Try again."],
  ])("%s", async (_name, failure, text) => {
    const app = await browser.open({ desktop: fakeDesktopScript({ replies: { google_sign_in: { error: failure } } }) });
    await app.page.getByRole("button", { name: "Continue with Google" }).click();
    await shown(app.page.getByRole("button", { name: "Continue with Google" }));
    if (text === null) {
      await app.page.waitForTimeout(300);
      expect(await app.page.getByRole("alert").count()).toBe(0);
    } else {
      await shown(app.page.getByRole("alert").filter({ hasText: text }));
    }
  });

  it("offers an update, shows its progress and installs it in order", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({
      desktop: fakeDesktopScript({
        replies: {
          "app:version": "0.34.0",
          "updater:check": { rid: 4, version: "0.35.0", currentVersion: "0.34.0", date: null, body: "Fixes" },
          "updater:download": { pending: true },
          "deep-link:get-current": null,
        },
      }),
    });
    await app.signIn(users.agent);
    await app.page.getByRole("button", { name: "Install update 0.35.0" }).click();
    const desktop = fakeDesktop(app.page);
    await expect.poll(async () => (await desktop.calls()).map((c) => c.name)).toContain("updater:download");
    for (let i = 0; i < 40; i++) await desktop.emit("updater:download-progress", { rid: 4, event: "Progress", data: { chunkLength: 1000 } });
    await shown(app.page.getByText("Updating… 40%"));
    await app.screenshot("update-progress-light");
    await desktop.emit("updater:download-progress", { rid: 4, event: "Finished" });
    await desktop.settle("updater:download", 9);
    await expect
      .poll(async () => (await desktop.calls()).map((c) => c.name).filter((n) => /updater:|prepare_for_update_exit|process:restart/.test(n)))
      .toEqual(["updater:check", "updater:download", "prepare_for_update_exit", "updater:install", "process:restart"]);
    const calls = await desktop.calls();
    expect(calls.find((c) => c.name === "updater:check")?.args).toEqual({ headers: [["Cache-Control", "no-cache"], ["Pragma", "no-cache"]], timeout: 30000 });
    expect(calls.find((c) => c.name === "updater:install")?.args).toEqual({ rid: 4, bytesRid: 9 });
  });

  it("ends a call when the program quits, and tells the shell only once the call's report has gone out", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER], desktop: fakeDesktopScript({ replies: { "deep-link:get-current": null } }) });
    await app.signIn(users.agent);
    const provider = fakeProvider(app.page);
    await provider.connected();
    await shown(app.page.getByText("Ready for calls"));
    await app.page.getByLabel("Number to call").fill("+15551234567");
    await app.page.getByRole("button", { name: "Call", exact: true }).click();
    await expect.poll(async () => (await provider.lastCall())?.state).toBe("trying");
    await provider.answer();
    await shown(app.page.getByRole("region", { name: "Current call" }).getByText("Connected"));

    const desktop = fakeDesktop(app.page);
    await desktop.emit("quit-requested", {});
    await expect.poll(async () => (await desktop.calls()).map((c) => c.name)).toContain("ready_to_quit");
    expect((await provider.lastCall())?.sdkHangups).toBe(1);
    // The answer waited for the report: it is at the back-end already.
    const ended = (await requestsOf(users.agent.id, "/call-reports")).filter((r) => r.method === "POST" && (r.body as { endedAt?: string }).endedAt);
    expect(ended.map((r) => [r.status, (r.body as { hangupCause: string }).hangupCause])).toEqual([[200, "normal_clearing"]]);
  });

  it("shows the version when there is no update, and listens for links from the start", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({
      desktop: fakeDesktopScript({ replies: { "app:version": "0.34.0", "updater:check": null, "deep-link:get-current": ["velmara://dial?to=%2B15551234567"] } }),
    });
    await app.signIn(users.owner);
    await shown(app.page.getByText("Version 0.34.0"), 15_000);
    const names = (await fakeDesktop(app.page).calls()).map((c) => c.name);
    // The deep-link subscription and the launch-link query come before anything else.
    expect(names.slice(0, 2)).toEqual(["listen", "deep-link:get-current"]);
    await app.expectAccessible();
    await app.screenshot("desktop-phone-light");
  });

  it("says in words of its own why an update failed, and shows no version it doesn't know", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({
      desktop: fakeDesktopScript({ replies: { "app:version": null, "updater:check": { error: "update check failed: Connection refused" } } }),
    });
    await app.signIn(users.owner);
    const header = app.page.getByRole("banner");
    await shown(header.getByText("Couldn't check for updates."), 15_000);
    expect(await header.textContent()).not.toMatch(/Connection refused|Update failed|null|undefined/);
    await fakeDesktop(app.page).reply("updater:check", { error: "this Velmara (/usr/bin/velmara-desktop) was not installed from an update package, so it cannot update itself" });
    await header.getByRole("button", { name: "Try again" }).click();
    await shown(header.getByText("This install can't update itself."));
    // Trying again cannot change that: nothing is offered.
    expect(await header.getByRole("button", { name: "Try again" }).count()).toBe(0);
    await app.expectAccessible();
    await fakeDesktop(app.page).reply("updater:check", null);
    await app.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await gone(header.getByText("This install can't update itself."));
    await gone(header.getByText("Up to date"));
    expect(await header.textContent()).not.toMatch(/Version|null|undefined/);
  });
});
