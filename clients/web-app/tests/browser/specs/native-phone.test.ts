import { describe, expect, it } from "vitest";
import type { AppPage } from "../support/app";
import { gone, newWorkspace, shown, useBrowser } from "../support/app";
import { queueEntry } from "../support/callcenter";
import { fakeDesktop, fakeDesktopScript } from "../support/fake-desktop";
import { telephonyInit } from "../support/phone";

// The page in the desktop shell with the desktop's own calling core (its commands answered and its
// events played by a stand-in for the shell): what the screens offer and say where that phone
// differs from the browser phone. The same in the real program: tests/desktop-calls.

const browser = useBrowser();
const REGISTERED = { contact: null, expires: 300, message: null, status: "registered" };
const NATIVE_SHELL = fakeDesktopScript({
  replies: { "app:version": "0.34.0", register: REGISTERED, registration_state: REGISTERED, current_state: "Connected" },
});
const NATIVE_CORE = telephonyInit({ mode: "qt-core" });

async function heard(app: AppPage, event: string): Promise<void> {
  await expect
    .poll(async () => (await fakeDesktop(app.page).calls()).some((c) => c.name === "listen" && c.args?.event === event), { timeout: 15_000 })
    .toBe(true);
}

async function coreEvent(app: AppPage, event: unknown): Promise<void> {
  await fakeDesktop(app.page).emit("core-event", { json: JSON.stringify(event, null, 2) });
}

async function onNativeCall(user: "agent" | "supervisor" = "agent", path = "/") {
  const { workspace, users } = await newWorkspace();
  const app = await browser.open({ init: [NATIVE_CORE], desktop: NATIVE_SHELL, theme: "light", path });
  await app.page.setViewportSize({ width: 1024, height: 700 });
  await app.signIn(users[user]);
  await shown(app.page.getByText("Ready for calls"), 15_000);
  await heard(app, "core-event");
  return { app, page: app.page, users, workspace, stage: app.page.getByRole("region", { name: "Current call" }) };
}

async function connect(app: AppPage, before: unknown[] = []): Promise<void> {
  await coreEvent(app, { type: "dialing", payload: { callId: "desktop-out-1", remote: "+14155550142" } });
  for (const event of before) await coreEvent(app, event);
  await coreEvent(app, { type: "connected" });
  await shown(app.page.getByRole("region", { name: "Current call" }).getByText("Connected"));
}

// Light, then dark: the page as a person sees it in each theme.
async function bothThemes(app: AppPage, name: string): Promise<void> {
  await app.expectAccessible();
  await app.screenshot(`${name}-1024-light`);
  await app.page.getByRole("button", { name: "Switch to dark theme" }).click();
  await app.expectAccessible();
  await app.screenshot(`${name}-1024-dark`);
  await app.page.getByRole("button", { name: "Switch to light theme" }).click();
}

describe("the desktop's own phone", () => {
  it("shows Transfer disabled with its reason, and never a list of targets that cannot work", async () => {
    const { app, stage } = await onNativeCall();
    await connect(app);
    const transfer = stage.getByRole("button", { name: "Transfer", exact: true });
    expect(await transfer.isDisabled()).toBe(true);
    const hint = await transfer.getAttribute("aria-describedby");
    expect(await app.page.locator(`#${hint}`).innerText()).toBe("Transfer needs the browser phone.");
    expect(await stage.getByRole("region", { name: "Transfer to" }).count()).toBe(0);
    await bothThemes(app, "native-call-transfer-unavailable");
  });

  it("shows Listen disabled on the live board with its reason", async () => {
    const { workspace, users } = await newWorkspace();
    await queueEntry(workspace.id, { queueName: "Support", callerNumber: "+15035550133", callerName: "Dana Reyes", state: "connected", agentUserId: users.agent.id, waitedSeconds: 40 });
    const app = await browser.open({ init: [NATIVE_CORE], desktop: NATIVE_SHELL, theme: "light", path: "/live" });
    await app.page.setViewportSize({ width: 1024, height: 700 });
    await app.signIn(users.supervisor);
    await app.page.getByRole("link", { name: "Live", exact: true }).click();
    const listen = app.page.getByRole("button", { name: "Listen to Dana Reyes" });
    await shown(listen);
    expect(await listen.isDisabled()).toBe(true);
    expect(await app.page.locator(`#${await listen.getAttribute("aria-describedby")}`).innerText()).toBe(
      "Listening is available with the browser WebRTC phone.",
    );
    await bothThemes(app, "native-live-listen-unavailable");
  });

  it("warns when the core has no microphone or speaker for the call, and the warning ends with the call", async () => {
    const { app, page, stage } = await onNativeCall();
    await connect(app, [{ type: "audioFallback", payload: { error: "core actor error: no default input audio device" } }]);
    const warning = "No microphone or speaker is working for this call: the other person can't hear you, and you won't hear them. Connect a headset or check your sound settings, then call again.";
    await shown(stage.getByRole("alert").filter({ hasText: warning }));
    await bothThemes(app, "native-call-no-audio");

    await page.getByRole("link", { name: "Settings" }).click();
    await page.getByRole("link", { name: "Call audio" }).click();
    await shown(page.getByRole("main").getByRole("alert").filter({ hasText: warning }));
    await bothThemes(app, "native-call-audio-settings-no-audio");

    await stage.getByRole("button", { name: "Hang up" }).click();
    await gone(stage);
    await shown(page.getByRole("main").getByText("Your last call had no working microphone or speaker."));
    await page.getByRole("link", { name: "Contacts", exact: true }).click();
    await shown(page.getByRole("heading", { name: "Contacts" }));
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(await page.getByText(warning).count()).toBe(0);
  });

  it("says why the shell refused a reload during a call", async () => {
    const { app } = await onNativeCall();
    await connect(app);
    await heard(app, "reload-refused");
    // A note comes and goes (5 s): one refusal for each theme's picture.
    const note = app.page.getByRole("status").getByText("Reload is off during a call, so the call isn't cut off. End the call, then reload.");
    for (const theme of ["light", "dark"]) {
      if (theme === "dark") await app.page.getByRole("button", { name: "Switch to dark theme" }).click();
      await fakeDesktop(app.page).emit("reload-refused", { reason: "webview reported an active call" });
      await shown(note);
      await app.screenshot(`native-call-reload-refused-1024-${theme}`);
      await gone(note);
    }
    await app.expectAccessible();
  });
});
