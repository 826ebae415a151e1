import type { WebSocketRoute } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { type AppPage, control, gone, newWorkspace, shown, useBrowser } from "../support/app";
import { realtimeControl, subscribed } from "../support/realtime";

const browser = useBrowser();
const UNREACHABLE = "Can't reach Velmara. Retrying…";
const PAUSED = "Live updates paused";

// The real-time service as the page reaches it: while it is "down" every new connection is closed at
// once; the connection already open is cut by the service's own control.
async function realtimeSwitch(app: AppPage) {
  let down = false;
  await app.page.routeWebSocket(/\/connection\/websocket$/, (ws: WebSocketRoute) => {
    if (down) ws.close({ code: 1006, reason: "unreachable" });
    else ws.connectToServer();
  });
  return {
    async stop(userId: string) {
      down = true;
      await realtimeControl("POST", "drop", { userId });
    },
    start() {
      down = false;
    },
  };
}

// Checks once a second, for the whole span, that everything listed is still on screen.
async function staysFor(ms: number, checks: Record<string, () => Promise<boolean>>): Promise<void> {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    for (const [what, check] of Object.entries(checks)) expect(await check(), what).toBe(true);
    await new Promise((resolve) => setTimeout(resolve, 1_000));
  }
}

describe("outages", () => {
  it("keeps the open conversation and its draft while the back-end is gone, under one banner", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    const page = app.page;
    const realtime = await realtimeSwitch(app);
    await app.signIn(users.agent);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Messages", exact: true }).click();
    const list = page.getByRole("list", { name: "Conversations" });
    await (await shown(list.getByRole("link", { name: /Priya Patel/ }))).click();
    const thread = page.getByRole("list", { name: "Messages with Priya Patel" });
    await shown(thread.getByText("Can we move delivery to the 14th?"));
    const draft = page.getByLabel("Message to Priya Patel");
    await draft.fill("Checking with the warehouse now");
    await subscribed(users.agent.id);

    // The back-end stops: its web API refuses connections and its real-time service is gone.
    const api = `${inject("apiUrl")}/**`;
    await page.route(api, (route) => route.abort("connectionrefused"));
    await realtime.stop(users.agent.id);
    const banner = page.getByText(UNREACHABLE);
    await shown(banner);
    // The person comes back to the window: the open screens are read again, and fail.
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await staysFor(20_000, {
      "the banner": () => banner.isVisible(),
      "one banner only": async () =>
        (await page.getByText(UNREACHABLE).count()) === 1 &&
        (await page.getByText(PAUSED).count()) === 0 &&
        (await page.getByText("Agent app control is unavailable", { exact: false }).count()) === 0,
      "the history": () => thread.getByText("Can we move delivery to the 14th?").isVisible(),
      "the list": () => list.getByRole("link", { name: /Priya Patel/ }).isVisible(),
      "the draft": async () => (await draft.inputValue()) === "Checking with the warehouse now",
      "no failure in the screen's place": async () => (await page.getByText("The conversation could not be loaded.").count()) === 0,
    });
    await app.expectAccessible();
    await app.screenshot("outage-banner-light");

    // It is back: the banner goes, the screen and the draft are as they were.
    await page.unroute(api);
    realtime.start();
    await gone(banner, 15_000);
    await subscribed(users.agent.id);
    expect(await thread.getByText("Can we move delivery to the 14th?").isVisible()).toBe(true);
    expect(await draft.inputValue()).toBe("Checking with the warehouse now");
  });

  it("says live updates are paused while the real-time service is gone, and catches up when it is back", async () => {
    const { users, workspace } = await newWorkspace();
    const app = await browser.open({ theme: "dark" });
    const page = app.page;
    const realtime = await realtimeSwitch(app);
    await app.signIn(users.agent);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Messages", exact: true }).click();
    const list = page.getByRole("list", { name: "Conversations" });
    await shown(list.getByRole("link", { name: /Priya Patel/ }));
    await subscribed(users.agent.id);

    await realtime.stop(users.agent.id);
    const paused = page.getByText(PAUSED);
    await shown(paused, 15_000);
    // A text that arrives meanwhile is not heard live; it shows once the service is back.
    await control("POST", "/__test/messages/inbound", { workspaceId: workspace.id, to: "+14155550103", from: "+12125550177", body: "Is the order on its way?" });
    await staysFor(30_000, {
      "the notice": () => paused.isVisible(),
      "no outage of the web API": async () => (await page.getByText(UNREACHABLE).count()) === 0,
      "the list": () => list.getByRole("link", { name: /Priya Patel/ }).isVisible(),
    });
    await app.expectAccessible();
    await app.screenshot("live-updates-paused-dark");

    realtime.start();
    await gone(paused, 15_000);
    await shown(list.getByRole("link", { name: /Is the order on its way\?/ }));
  });
});
