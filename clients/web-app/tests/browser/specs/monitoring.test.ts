import { describe, expect, it } from "vitest";
import { gone, newWorkspace, shown, useBrowser } from "../support/app";
import { queueEntry, ringBackendLegs } from "../support/callcenter";
import { FAKE_PROVIDER, fakeProvider, hearsPitch, requestsOf } from "../support/phone";

// A supervisor listens to a queue call from the live board: the back-end rings a monitor leg
// with a signed token, which the page answers with its microphone off and never reports.

const browser = useBrowser();
const FAR_END_TONE_HZ = 440;

describe("listen-only monitoring", () => {
  it("listens to a call unheard, and stops", async () => {
    const { workspace, users } = await newWorkspace();
    await queueEntry(workspace.id, {
      queueName: "Support",
      callerNumber: "+15035550133",
      callerName: "Dana Reyes",
      state: "connected",
      agentUserId: users.agent.id,
      waitedSeconds: 40,
    });
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "dark", path: "/live" });
    await app.signIn(users.supervisor);
    const provider = fakeProvider(app.page);
    await provider.connected();
    const page = app.page;
    await page.getByRole("link", { name: "Live", exact: true }).click();
    await page.getByRole("button", { name: "Listen to Dana Reyes" }).click();

    await ringBackendLegs(page, users.supervisor.id, "monitor");
    const stage = page.getByRole("region", { name: "Current call" });
    await shown(stage.getByText("Listening (your microphone is off)"));
    const bar = page.getByRole("region", { name: "Listening" });
    await shown(bar.getByText("Listening", { exact: true }));
    // The supervisor hears the call; the call never hears the supervisor.
    await hearsPitch(provider.nearEndHears, FAR_END_TONE_HZ);
    for (let i = 0; i < 6; i += 1) {
      const heard = await provider.farEndHears();
      expect(heard?.levelDb ?? 0).toBeLessThan(-70);
      await page.waitForTimeout(250);
    }
    expect(await stage.getByRole("button", { name: "Mute" }).count()).toBe(0);
    await app.expectAccessible();
    await app.screenshot("live-listening-dark");

    await bar.getByRole("button", { name: "Stop listening" }).click();
    await gone(stage);
    await shown(bar.getByText("Stopped listening"));
    expect((await provider.lastCall())?.sdkHangups).toBe(1);
    const [request] = await requestsOf(users.supervisor.id, "/v1/calls/monitors");
    expect(request?.body).toMatchObject({ mode: "listen", queueEntryId: expect.any(String), callSessionId: expect.any(String) });
    expect(await requestsOf(users.supervisor.id, "/call-reports")).toEqual([]);
    expect(app.consoleErrors).toEqual([]);
  });
});
