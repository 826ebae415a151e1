import { describe, expect, it } from "vitest";
import { control, gone, newWorkspace, shown, useBrowser } from "../support/app";
import { asUser, openWrapUp, queueEntry } from "../support/callcenter";
import { FAKE_PROVIDER, fakeProvider, requestsOf } from "../support/phone";
import { eventually, requestsOf as recordedRequests } from "../support/realtime";

// The call centre around the calls: queue offers on the incoming-call sheet, enforced wrap-ups,
// the Queue screen with the agent's status, the live board and its stale mark, and who may see it.

const browser = useBrowser();

describe("queue calls and wrap-ups", () => {
  it("shows a queue call's offer on the incoming-call sheet, with the time the caller waited", async () => {
    const { workspace, users } = await newWorkspace();
    const entered = Date.now();
    await queueEntry(workspace.id, {
      queueName: "Sales",
      callerNumber: "+12125550187",
      state: "offered",
      agentUserId: users.agent.id,
      routedCallKey: "rk-offer-1",
      waitedSeconds: 95,
      trackingLabel: "Spring promotion",
      attributes: [{ label: "Account", value: "Gold" }],
    });
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "light" });
    await app.signIn(users.agent);
    const provider = fakeProvider(app.page);
    await provider.connected();
    await provider.ringInbound("+12125550187", { headers: [{ name: "X-Velmara-Call", value: "rk-offer-1" }, { name: "X-Velmara-Queue", value: "sales" }] });
    const offer = app.page.getByRole("dialog", { name: "Incoming call" }).getByRole("region", { name: "Queue call" });
    await shown(offer.getByText("Spring promotion"));
    expect(await offer.getByText("Sales").isVisible()).toBe(true);
    // 95 s before the entry was made, plus however long the page took to show it.
    const [, minutes, seconds] = /Waited (\d+):(\d\d)/.exec(await offer.getByText(/^Waited /).innerText()) ?? [];
    const waited = Number(minutes) * 60 + Number(seconds);
    expect(waited).toBeGreaterThanOrEqual(95);
    expect(waited).toBeLessThanOrEqual(95 + Math.ceil((Date.now() - entered) / 1000) + 1);
    await app.expectAccessible();
    await app.screenshot("incoming-queue-offer-light");
    const polls = await recordedRequests(users.agent.id, "/v1/me/queue-offers");
    expect(polls[0]?.search).toBe("?routedCallKey=rk-offer-1");
  });

  it("refuses the next call until the wrap-up is done, and tells when a supervisor finished one", async () => {
    const { workspace, users } = await newWorkspace();
    await control("PUT", `/__test/workspaces/${workspace.id}/features`, { features: { callcenter: true, callcenterWrapupEnforced: true, callTransfer: true } });
    const first = await openWrapUp(users.agent.id, { queueName: "Support", callerNumber: "+16175550163" });
    const second = await openWrapUp(users.agent.id, { queueName: "Support", callerNumber: "+15035550133" });
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "dark" });
    await app.signIn(users.agent);
    await fakeProvider(app.page).connected();
    const page = app.page;
    const wrapUp = page.getByRole("region", { name: "Wrap up your call with (617) 555-0163" });
    await shown(wrapUp);

    await page.getByLabel("Number to call").fill("+15551234567");
    await page.getByRole("button", { name: "Call", exact: true }).click();
    await shown(page.getByText("Finish wrap-up to get your next call"));
    await app.expectAccessible();
    await app.screenshot("wrap-up-refusal-dark");

    await wrapUp.getByRole("radio", { name: "Resolved" }).check();
    await shown(wrapUp.getByText("Disposition saved: Resolved"));
    await wrapUp.getByRole("button", { name: "Finish wrap-up" }).click();
    await shown(wrapUp.getByText("Summary is required."));
    await wrapUp.getByLabel("Summary (required)").fill("Reset the router");
    await wrapUp.getByRole("button", { name: "Finish wrap-up" }).click();
    await gone(wrapUp);
    const [submitted] = await requestsOf(users.agent.id, `/v1/call-sessions/${first.obligation.callSessionId}/wrap-up`).then((all) => all.filter((r) => r.method === "POST"));
    expect(submitted?.body).toMatchObject({ values: { summary: "Reset the router" } });

    // A supervisor finishes the other one.
    const override = await asUser(users.supervisor, "POST", `/v1/wrap-up-obligations/${second.obligation.id}/override`, { reason: "Shift ended" });
    expect(override.status).toBe(200);
    await shown(page.getByText("A supervisor finished a wrap-up for you."));
    await page.getByLabel("Number to call").fill("+15551234567");
    await page.getByRole("button", { name: "Call", exact: true }).click();
    await gone(page.getByText("Finish wrap-up to get your next call"));
    await shown(page.getByRole("region", { name: "Current call" }));
  });
});

describe("the Queue screen and the live board", () => {
  it("lets an agent go away with a reason, and come back", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "light" });
    await app.signIn(users.agent);
    const page = app.page;
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Queue", exact: true }).click();
    const support = page.getByRole("region", { name: "Support" });
    await shown(support.getByText("Alex Agent"));
    await page.getByLabel("Reason for away").selectOption({ label: "Lunch" });
    await page.getByRole("radio", { name: "Away" }).click();
    await shown(page.getByRole("region", { name: "Your status" }).getByText("Away · Lunch"));
    await shown(page.getByText("You're away (Lunch). Calls from your queues won't reach you."));
    await app.expectAccessible();
    await app.screenshot("queue-away-light");
    const [put] = (await requestsOf(users.agent.id, "/v1/me/status")).filter((r) => r.method === "PUT");
    expect(put?.body).toEqual({ status: "away", reasonId: expect.any(String) });
    await page.getByRole("button", { name: "Set available" }).click();
    await gone(page.getByText("Calls from your queues won't reach you."));
    await shown(support.getByText("Available").first());
  });

  it("shows the live board, full-screen too, and marks it stale when reads fail", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark", clock: true });
    await app.signIn(users.supervisor);
    const page = app.page;
    await page.getByRole("link", { name: "Live", exact: true }).click();
    await shown(page.getByRole("article", { name: "Sales" }).getByText("waiting"));
    await shown(page.getByText("Marcus Chen"));
    await app.expectAccessible();
    await app.screenshot("live-board-dark");

    const fault = await control<{ id: string }>("POST", "/__test/faults", {
      path: "/v1/live/snapshot",
      userId: users.supervisor.id,
      status: 503,
      body: { error: "unavailable" },
      times: null,
    });
    await page.clock.fastForward(11_000);
    await shown(page.getByText("Stale", { exact: true }));
    await app.screenshot("live-board-stale-dark");
    await control("DELETE", `/__test/faults/${fault.id}`);

    await page.getByRole("link", { name: "TV view" }).click();
    await shown(page.getByRole("heading", { name: "Live board" }));
    expect(await page.getByRole("navigation", { name: "Main" }).count()).toBe(0);
    await app.expectAccessible();
    await app.screenshot("live-tv-dark");
  });

  it("never shows the live board to an agent", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.agent);
    expect(await app.navigationNames()).not.toContain("Live");
    await app.goto("/live/tv");
    await app.page.waitForURL(/\/phone$/);
    await app.goto("/live");
    await app.page.waitForURL(/\/phone$/);
    await shown(app.page.getByRole("heading", { name: "Phone" }));
    expect(await requestsOf(users.agent.id, "/v1/live/snapshot")).toEqual([]);
  });
});

describe("call-centre administration", () => {
  it("creates a queue, finishes a stuck wrap-up, orders the disposition tags and plays a recording", async () => {
    const { users } = await newWorkspace();
    const stuck = await openWrapUp(users.agent.id, { queueName: "Sales" });
    const app = await browser.open({ theme: "light" });
    await app.signIn(users.owner);
    const page = app.page;
    const nav = page.getByRole("navigation", { name: "Main" });

    await nav.getByRole("link", { name: "Queues", exact: true }).click();
    await shown(page.getByRole("listitem", { name: "Support" }));
    await page.getByRole("button", { name: "New queue" }).click();
    const dialog = page.getByRole("dialog", { name: "New queue" });
    await dialog.getByLabel("Name").fill("Renewals");
    await dialog.getByLabel("Who rings first").selectOption({ label: "Round robin" });
    await dialog.getByLabel("Disposition set").selectOption({ label: "Sales outcomes" });
    await dialog.getByRole("checkbox", { name: "Alex Agent" }).check();
    await app.expectAccessible();
    await app.screenshot("admin-queue-editor-light");
    await dialog.getByRole("button", { name: "Save" }).click();
    await shown(page.getByRole("listitem", { name: "Renewals" }).getByText("Round robin · Alex Agent"));
    await page.getByRole("button", { name: "Retire Renewals" }).click();
    await gone(page.getByRole("listitem", { name: "Renewals" }));
    await page.getByRole("checkbox", { name: /Show retired/ }).check();
    await shown(page.getByRole("listitem", { name: "Renewals" }).getByText("Retired"));
    await app.screenshot("admin-queues-light");

    for (const [entry, heading] of [
      ["Phone menus", "Main menu"],
      ["Disposition sets", "Sales outcomes"],
      ["Wrap-up forms", "Support wrap-up"],
    ] as const) {
      await nav.getByRole("link", { name: entry, exact: true }).click();
      await shown(page.getByRole("listitem", { name: heading }));
      await app.expectAccessible();
    }

    await nav.getByRole("link", { name: "Open wrap-ups", exact: true }).click();
    await page.getByRole("button", { name: "Finish the wrap-up of Alex Agent" }).click();
    const finish = page.getByRole("dialog", { name: "Finish the wrap-up of Alex Agent" });
    await finish.getByRole("button", { name: "Finish wrap-up" }).click();
    await shown(finish.getByText("Say why the wrap-up is finished for them."));
    await finish.getByLabel("Reason").fill("Agent went home");
    await finish.getByRole("button", { name: "Finish wrap-up" }).click();
    await shown(page.getByText("No open wrap-ups"));
    const [override] = await requestsOf(users.owner.id, `/v1/wrap-up-obligations/${stuck.obligation.id}/override`);
    expect(override?.body).toEqual({ reason: "Agent went home" });

    await nav.getByRole("link", { name: "Recordings", exact: true }).click();
    const recording = page.getByRole("listitem", { name: /Recording of Alex Agent with Priya Patel/ });
    await recording.getByRole("button").click();
    await shown(recording.locator("audio"));
    await app.expectAccessible();
    await app.screenshot("admin-recordings-light");

    await app.goto("/settings/disposition-tags");
    const tags = page.getByRole("list", { name: "Disposition tags" });
    await shown(tags.getByRole("listitem", { name: "Resolved" }));
    await page.getByLabel("New tag").fill("Escalated");
    await page.getByRole("button", { name: "Add tag" }).click();
    await shown(tags.getByRole("listitem", { name: "Escalated" }));
    await page.getByRole("button", { name: "Move Escalated up" }).click();
    await eventually(async () => (await tags.getByRole("listitem").allInnerTexts()).at(-2)?.startsWith("Escalated"), "Escalated one place up");
    await app.expectAccessible();
    await app.screenshot("settings-disposition-tags-light");
    expect(app.consoleErrors).toEqual([]);
  });
});
