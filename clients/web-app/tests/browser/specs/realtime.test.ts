import { describe, expect, it } from "vitest";
import { control, newWorkspace, shown, useBrowser } from "../support/app";
import { eventually, realtimeControl, requestsOf, settledRequests, subscribed } from "../support/realtime";

const browser = useBrowser();

async function silentCall(userId: string, remoteNumber: string): Promise<string> {
  const { id } = await control<{ id: string }>("POST", "/__test/call-sessions", { userId, remoteNumber, direction: "inbound" });
  return id;
}

describe("real-time service", () => {
  it("refreshes the recent calls when a call-session update is published", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.agent);
    const recents = app.page.getByRole("region", { name: "Recent calls" });
    await shown(recents.getByRole("listitem").first());
    expect(await recents.getByRole("listitem").count()).toBe(4);
    await subscribed(users.agent.id);
    const reads = await settledRequests(users.agent.id, "/call-sessions");

    const id = await silentCall(users.agent.id, "+15550001234");
    await app.page.waitForTimeout(500);
    expect(await recents.getByText("(555) 000-1234").count()).toBe(0);

    await control("POST", "/__test/realtime/publish", {
      channel: `user:${users.agent.id}`,
      data: { type: "cdr.call_session.updated", payload: { callSessionId: id } },
    });
    await shown(recents.getByText("(555) 000-1234"));
    expect(await recents.getByRole("listitem").count()).toBe(5);
    expect((await requestsOf(users.agent.id, "/call-sessions")).length).toBe(reads + 1);
    expect(app.consoleErrors).toEqual([]);
  });

  it("reads the data again after the server dropped the connection and it came back", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    await app.signIn(users.supervisor);
    const recents = app.page.getByRole("region", { name: "Recent calls" });
    await shown(recents.getByRole("listitem").first());
    await subscribed(users.supervisor.id);
    await settledRequests(users.supervisor.id, "/call-sessions");

    await silentCall(users.supervisor.id, "+15550004321");
    const { dropped } = await realtimeControl<{ dropped: number }>("POST", "drop", { userId: users.supervisor.id });
    expect(dropped).toBe(1);
    await shown(recents.getByText("(555) 000-4321"));
    await subscribed(users.supervisor.id);

    // Publications reach the page on the new connection.
    await silentCall(users.supervisor.id, "+15550009876");
    await eventually(
      async () =>
        (await realtimeControl<{ delivered: number }>("POST", "publish", {
          channel: `user:${users.supervisor.id}`,
          data: { type: "cdr.call_session.updated", payload: { callSessionId: "x" } },
        })).delivered === 1,
      "a subscriber on the new connection",
    );
    await shown(recents.getByText("(555) 000-9876"));
    expect(app.consoleErrors).toEqual([]);
  });
});

describe("recent calls and the debug line", () => {
  it.each(["light", "dark"] as const)("show on the phone screen in the %s theme", async (theme) => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme });
    await app.signIn(users.owner);
    const recents = app.page.getByRole("region", { name: "Recent calls" });
    await shown(recents.getByRole("listitem").first());
    await shown(recents.getByText("Priya Patel"));

    const toggle = app.page.getByRole("button", { name: "Debug" });
    expect(await toggle.getAttribute("aria-pressed")).toBe("false");
    await toggle.click();
    const line = app.page.getByRole("status", { name: "Debug" });
    await shown(line);
    // A browser without a test's choice of adapter runs the stub line of this build.
    await shown(line.getByText("stub | cfg:n/a | reg:registered | call:idle | report:idle"));
    expect(await app.page.evaluate(() => window.localStorage.getItem("velmara.web-app.debug"))).toBe("1");
    await app.expectAccessible();
    await app.screenshot(`phone-recents-${theme}`);
  });
});
