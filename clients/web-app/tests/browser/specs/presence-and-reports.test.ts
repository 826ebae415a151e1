import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { durableKeysExpression } from "../support/durable";
import { fakeDesktopScript } from "../support/fake-desktop";
import { eventually, requestsOf, settledRequests } from "../support/realtime";

const browser = useBrowser();
const API = "http://127.0.0.1:3000";

describe("app presence", () => {
  it("reports every 30 s while open and says goodbye when the page goes away", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ desktop: fakeDesktopScript() });
    // The page's clock flows until the heartbeat has started: the heartbeat's code comes after the
    // line has answered, and React reveals lazily loaded parts on the page's own timers.
    await app.page.clock.install();
    await app.signIn(users.agent);
    await app.page.waitForURL(/\/phone$/);
    const puts = async () => (await requestsOf(users.agent.id, "/v1/me/app-presence")).filter((r) => r.method === "PUT");
    const first = await eventually(
      async () => (await puts()).find((r) => (r.body as { pathname: string }).pathname === "/phone"),
      "a report of the phone screen",
    );
    expect(first.status).toBe(204);
    expect(first.body).toMatchObject({ surface: "desktop", pathname: "/phone", viewId: "phone" });
    const instance = (first.body as { clientInstanceId: string }).clientInstanceId;
    // From here the page's timers run only when the test moves its clock.
    // Time flows until the pause: aim a moment ahead, and again if a loaded machine let it pass.
    for (let tries = 1; ; tries++) {
      try {
        await app.page.clock.pauseAt((await app.page.evaluate(() => Date.now())) + 200);
        break;
      } catch (error) {
        if (tries >= 5) throw error;
      }
    }
    // Reports already on their way when the clock paused land first (a loaded machine may take its time).
    await settledRequests(users.agent.id, "/v1/me/app-presence");
    const settled = (await puts()).length;

    // The next report falls due within 30 s of the first one, which came just before the pause:
    // one report in the next 30 s, and only one.
    await app.page.clock.runFor(30_000);
    await eventually(async () => (await puts()).length === settled + 1, "the report at 30 s");
    await app.page.waitForTimeout(300);
    expect((await puts()).length).toBe(settled + 1);

    await app.page.getByRole("link", { name: "Contacts" }).click();
    const moved = await eventually(async () => (await puts()).find((r) => (r.body as { viewId: string }).viewId === "contacts"), "a report of the new screen");
    expect(moved.body).toMatchObject({ clientInstanceId: instance, pathname: "/contacts" });

    await app.page.goto("about:blank");
    const goodbye = await eventually(
      async () => (await requestsOf(users.agent.id, `/v1/me/app-presence/${instance}`)).find((r) => r.method === "DELETE"),
      "the DELETE on page hide",
    );
    expect(goodbye.status).toBe(204);
  });
});

describe("call reports", () => {
  it("keeps the report of a call that ended while offline and sends it once the browser is online", async () => {
    const { workspace, users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.agent);
    const page = app.page;
    const prefix = `velmara:pending-call-reports:v1:${encodeURIComponent(JSON.stringify([API, workspace.id, users.agent.id]))}:`;
    const pending = () => page.evaluate<string[]>(durableKeysExpression(prefix));

    await page.getByLabel("Number to call").fill("+16175550123");
    const call = page.getByRole("button", { name: "Call", exact: true });
    await eventually(async () => call.isEnabled(), "the line to be ready");
    await call.click();
    await shown(page.getByRole("region", { name: "Current call" }).getByRole("button", { name: "Hang up" }));
    await eventually(
      async () => (await requestsOf(users.agent.id, "/call-reports")).some((r) => (r.body as { answeredAt: string | null }).answeredAt !== null),
      "the connected report",
    );

    await page.context().setOffline(true);
    await page.getByRole("button", { name: "Hang up" }).click();
    const stored = await eventually(async () => (await pending()).length === 1 && (await pending()), "the ended report on disk");
    // A retry pass (every 5 s) meets the offline network and keeps the report.
    await page.waitForTimeout(6_000);
    expect(await pending()).toEqual(stored);
    const endedReports = async () =>
      (await requestsOf(users.agent.id, "/call-reports")).filter((r) => (r.body as { endedAt: string | null }).endedAt !== null);
    expect(await endedReports()).toEqual([]);

    await page.context().setOffline(false);
    // The online event sends it at once (the reporter's unit tests hold that rule); here the wait
    // only has to outlast a busy machine.
    await eventually(async () => (await pending()).length === 0, "the report to leave storage", 15_000);
    const [sent, ...more] = await endedReports();
    expect(more).toEqual([]);
    expect(sent).toMatchObject({
      method: "POST",
      status: 200,
      body: { direction: "outbound", calleeNumber: "+16175550123", endDisposition: "ended", hangupCause: "normal_clearing" },
    });
    // The back-end's call-session update comes back over the real-time service.
    await shown(page.getByRole("region", { name: "Recent calls" }).getByText("(617) 555-0123"));
    expect(app.consoleErrors.filter((text) => !text.includes("ERR_INTERNET_DISCONNECTED"))).toEqual([]);
  });
});
