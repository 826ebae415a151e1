import { describe, expect, it } from "vitest";
import { control, newWorkspace, shown, useBrowser } from "../support/app";
import { fakeDesktopScript } from "../support/fake-desktop";
import { eventually, requestsOf } from "../support/realtime";

const browser = useBrowser();
const API = "http://127.0.0.1:3000";

describe("app presence", () => {
  it("reports every 30 s while open and says goodbye when the page goes away", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ desktop: fakeDesktopScript() });
    // The page's timers run only when the test moves its clock.
    await app.page.clock.install();
    await app.page.clock.pauseAt((await app.page.evaluate(() => Date.now())) + 1000);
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
    await app.page.waitForTimeout(500);
    const settled = (await puts()).length;

    await app.page.clock.runFor(29_000);
    await app.page.waitForTimeout(300);
    expect((await puts()).length).toBe(settled);
    await app.page.clock.runFor(1_000);
    await eventually(async () => (await puts()).length === settled + 1, "the report at 30 s");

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
  it("sends an ended call report kept while offline once the browser is online, and removes it", async () => {
    const { workspace, users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.agent);
    const recents = app.page.getByRole("region", { name: "Recent calls" });
    await shown(recents.getByRole("listitem").first());

    const startedAt = new Date(Date.now() - 90_000).toISOString();
    const report = {
      provider: "telnyx",
      providerCallId: `offline-${Date.now()}`,
      direction: "outbound",
      callerNumber: "+14155550103",
      calleeNumber: "+15550007777",
      startedAt,
      answeredAt: new Date(Date.parse(startedAt) + 4000).toISOString(),
      endedAt: new Date(Date.parse(startedAt) + 64_000).toISOString(),
      durationSeconds: 60,
      hangupCause: "normal_clearing",
      endDisposition: "ended",
    };
    const key = `velmara:pending-call-reports:v1:${encodeURIComponent(JSON.stringify([API, workspace.id, users.agent.id]))}:0c5a3a51-4d0e-4f7e-9a39-0b4c6c3a2d11`;

    await app.page.context().setOffline(true);
    // What the reporter stores when a call ends: the report, kept until the back-end has it.
    await app.page.evaluate(([k, v]) => window.localStorage.setItem(k, v), [key, JSON.stringify(report)] as const);
    // A retry pass (every 5 s) meets the offline network and keeps the report.
    await app.page.waitForTimeout(6_000);
    expect(await app.page.evaluate((k) => window.localStorage.getItem(k), key)).not.toBeNull();
    expect(await requestsOf(users.agent.id, "/call-reports")).toEqual([]);

    await app.page.context().setOffline(false);
    await eventually(async () => (await app.page.evaluate((k) => window.localStorage.getItem(k), key)) === null, "the report to leave storage", 4_000);
    const posts = await requestsOf(users.agent.id, "/call-reports");
    expect(posts.map((r) => [r.method, r.status, (r.body as { providerCallId: string }).providerCallId])).toEqual([
      ["POST", 200, report.providerCallId],
    ]);
    // The back-end's call-session update comes back over the real-time service.
    await shown(recents.getByText("+15550007777"));
    await control("GET", "/__test/requests?path=/nothing");
  });
});
