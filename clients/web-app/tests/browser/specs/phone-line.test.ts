import { describe, expect, it } from "vitest";
import { control, newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER, setLineSettings } from "../support/phone";

// What the dialler says about the line while it starts, fails, retries and has no line at all.

const browser = useBrowser();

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
    expect(await status.innerText()).toBe("This line isn't fully set up yet. Retrying in 4 s…");
    await app.expectAccessible();
    await app.screenshot("phone-line-retrying-dark");

    // 4, 8, 16, 30 and 30 s more, then no further attempt by itself.
    for (const wait of [4_000, 8_000, 16_000, 30_000, 30_000]) {
      await app.page.clock.fastForward(wait + 100);
      await app.page.waitForTimeout(300);
    }
    const retry = app.page.getByRole("button", { name: "Retry now" });
    await shown(retry);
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
    expect(await status.innerText()).toBe("Can't reach the phone service. Retrying in 2 s…");
    await app.screenshot("phone-line-service-down-light");
    for (const wait of [2_000, 4_000, 8_000, 16_000, 30_000, 30_000]) {
      await app.page.clock.fastForward(wait + 100);
      await app.page.waitForTimeout(300);
    }
    await shown(app.page.getByRole("button", { name: "Retry now" }));
    expect(await status.innerText()).toBe("Can't reach the phone service.");
    expect(await app.page.getByText("This line isn't fully set up yet.").count()).toBe(0);
    const tokens = (await control<{ requests: Array<{ path: string; status: number }> }>("GET", `/__test/requests?userId=${users.agent.id}&path=/provisioning/lines/`)).requests.filter((r) =>
      r.path.endsWith("/webrtc-token"),
    );
    expect(tokens.map((r) => r.status)).toEqual([500, 500, 500, 500, 500, 500, 500]);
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
