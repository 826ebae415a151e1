import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { control, newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER, setLineSettings } from "../support/phone";

// What the dialler says about the line while it starts, fails, retries and has no line at all.

const browser = useBrowser();

// Moves the page's flowing clock on to each armed retry until the line stops retrying by itself:
// a try's countdown shows once the try before it has failed.
async function runOutRetries(page: Page, status: Locator): Promise<Locator> {
  const countdown = async () => Number(/Retrying in (\d+) s…/.exec(await status.innerText({ timeout: 2_000 }).catch(() => ""))?.[1] ?? 0);
  const retryNow = page.getByRole("button", { name: "Retry now" });
  for (let step = 0; step < 10 && !(await retryNow.isVisible()); step++) {
    await expect.poll(async () => (await retryNow.isVisible()) || (await countdown()) > 0, { timeout: 15_000 }).toBe(true);
    const seconds = await countdown();
    if (seconds > 0) await page.clock.fastForward(seconds * 1000 + 100);
  }
  await shown(retryNow);
  return retryNow;
}

describe("the line on the phone screen", () => {
  it("says Connecting line… while the line's settings load", async () => {
    const { users } = await newWorkspace();
    await control("POST", "/__test/faults", { path: "/provisioning/seats", userId: users.agent.id, delayMs: 4_000 });
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "light" });
    await app.signIn(users.agent);
    await shown(app.page.getByRole("status").getByText("Connecting line…"));
    expect(await app.page.getByRole("button", { name: "Call", exact: true }).isDisabled()).toBe(true);
    await app.screenshot("phone-line-connecting-light");
    await shown(app.page.getByText("Ready for calls"), 15_000);
  });

  it("retries a line without a WebRTC login at 2 s, 4 s … then offers Retry now", async () => {
    const { workspace, users } = await newWorkspace();
    await setLineSettings(workspace.id, { webrtc: false });
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "dark", clock: true });
    await app.signIn(users.agent);
    // The person reads what it means; the provider's own text stays for the log.
    const status = app.page.getByRole("status").filter({ hasText: "This line isn't fully set up yet." });
    await shown(status.getByText(/Retrying in 2 s…/));
    await app.page.clock.fastForward(2_100);
    await shown(status.getByText(/Retrying in 4 s…/));
    // Time flows: the countdown may have moved on by the time the text is read.
    expect(await status.innerText()).toMatch(/^This line isn't fully set up yet\. Retrying in [34] s…$/);
    await app.expectAccessible();
    await app.screenshot("phone-line-retrying-dark");

    // 4, 8, 16, 30 and 30 s more, then no further attempt by itself.
    const retry = await runOutRetries(app.page, status);
    await app.screenshot("phone-line-retry-now-dark");
    const tokens = async () =>
      (await control<{ requests: Array<{ path: string }> }>("GET", `/__test/requests?userId=${users.agent.id}&path=/provisioning/lines/`)).requests.filter((r) =>
        r.path.endsWith("/webrtc-token"),
      ).length;
    expect(await tokens()).toBe(7);

    await setLineSettings(workspace.id, { webrtc: true });
    await retry.click();
    await shown(app.page.getByText("Ready for calls"));
    expect(await tokens()).toBe(8);
  });

  it("says the phone service can't be reached while the line's login fails, and when it retries", async () => {
    const { users } = await newWorkspace();
    await control("POST", "/__test/faults", { method: "POST", path: "/provisioning/lines/*", userId: users.agent.id, status: 500, body: { error: "internal" }, times: null });
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "light", clock: true });
    await app.signIn(users.agent);
    const status = app.page.getByRole("status").filter({ hasText: "Can't reach the phone service." });
    await shown(status.getByText(/Retrying in 2 s…/));
    // Time flows: the countdown may have moved on by the time the text is read.
    expect(await status.innerText()).toMatch(/^Can't reach the phone service\. Retrying in [12] s…$/);
    await app.screenshot("phone-line-service-down-light");
    const tokens = async () =>
      (await control<{ requests: Array<{ path: string; status: number }> }>("GET", `/__test/requests?userId=${users.agent.id}&path=/provisioning/lines/`)).requests.filter((r) =>
        r.path.endsWith("/webrtc-token"),
      );
    await runOutRetries(app.page, status);
    expect(await status.innerText()).toBe("Can't reach the phone service.");
    expect(await app.page.getByText("This line isn't fully set up yet.").count()).toBe(0);
    expect((await tokens()).map((r) => r.status)).toEqual([500, 500, 500, 500, 500, 500, 500]);
  });

  it("says there is no line yet, and tries nothing more", async () => {
    const { users } = await newWorkspace();
    await control("POST", "/__test/faults", { path: "/provisioning/lines/*", userId: users.agent.id, status: 404, body: { error: "not_found" }, times: null });
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "light" });
    await app.signIn(users.agent);
    await shown(app.page.getByText("No line yet — this workspace can't place calls until a line is provisioned."));
    await app.expectAccessible();
    await app.screenshot("phone-no-line-light");
  });
});
