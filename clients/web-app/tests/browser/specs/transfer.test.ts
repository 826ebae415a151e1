import { describe, expect, it } from "vitest";
import { gone, newWorkspace, shown, useBrowser } from "../support/app";
import { ringBackendLegs, scriptTransfers } from "../support/callcenter";
import { eventually } from "../support/realtime";
import { FAKE_PROVIDER, fakeProvider, requestsOf } from "../support/phone";

// Transfers of a routed call on the fake provider: the back-end's scripted transfer, and the
// consult leg it rings back, which the page answers by itself.

const browser = useBrowser();

async function onRoutedCall(options: { theme?: "light" | "dark"; clock?: boolean } = {}) {
  const { workspace, users } = await newWorkspace();
  const app = await browser.open({ init: [FAKE_PROVIDER], ...options });
  await app.signIn(users.agent);
  const provider = fakeProvider(app.page);
  await provider.connected();
  await shown(app.page.getByText("Ready for calls"));
  const routed = await provider.ringInbound("+14155550142", { name: "Priya Patel", headers: [{ name: "X-Velmara-Call", value: "rk-transfer-1" }] });
  await app.page.getByRole("dialog", { name: "Incoming call" }).getByRole("button", { name: "Accept" }).click();
  const stage = app.page.getByRole("region", { name: "Current call" });
  // Answering takes the microphone and the media path: slow on a busy machine.
  await shown(stage.getByText("Connected"), 30_000);
  return { app, page: app.page, provider, users, workspace, stage, routed };
}

async function endedReports(userId: string, count: number) {
  return eventually(async () => {
    const ended = (await requestsOf(userId, "/call-reports"))
      .map((request) => request.body as { endedAt: string | null; hangupCause: string | null; providerCallId: string })
      .filter((body) => body.endedAt !== null);
    return ended.length >= count ? ended : null;
  }, `${count} ended call reports`);
}

describe("transfers", () => {
  it("talks to the target first on the consult leg, then hands the caller off", async () => {
    const { app, page, provider, users, stage, routed } = await onRoutedCall({ theme: "light" });
    await scriptTransfers(users.agent.id, { outcome: "answered", afterMs: 2500 });
    await stage.getByRole("button", { name: "Transfer", exact: true }).click();
    const panel = stage.getByRole("region", { name: "Transfer to" });
    await shown(panel.getByRole("listitem", { name: "Olivia Owner" }));
    // A queue takes transfers only at once.
    const sales = panel.getByRole("listitem", { name: "Sales" });
    await shown(sales.getByRole("button", { name: "Transfer now to Sales" }));
    expect(await sales.getByRole("button", { name: /Talk first/ }).count()).toBe(0);
    await app.expectAccessible();
    await app.screenshot("transfer-targets-light");

    await panel.getByRole("button", { name: "Talk first to Olivia Owner" }).click();
    await shown(page.getByRole("status").filter({ hasText: "Calling Olivia Owner…" }));

    // The back-end rings the consult leg; the page answers it and ends the routed call as transferred.
    const [consult] = await ringBackendLegs(page, users.agent.id, "consult");
    await page.waitForFunction((id) => {
      const calls = (window as unknown as { __velmaraFakeProvider: { calls(): Array<{ id: string; state: string }> } }).__velmaraFakeProvider.calls();
      return calls.find((call) => call.id === id)?.state === "active";
    }, consult);
    expect((await provider.calls()).find((call) => call.id === routed)?.sdkHangups).toBe(1);
    expect(await page.getByRole("dialog", { name: "Incoming call" }).count()).toBe(0);

    const status = page.getByRole("region", { name: "Transfer", exact: true });
    await shown(status.getByText("Talking with Olivia Owner"));
    await shown(status.getByRole("button", { name: "Come back" }));
    await app.screenshot("transfer-talking-light");
    await status.getByRole("button", { name: "Hand off" }).click();
    await shown(status.getByText("Handed off to Olivia Owner."));

    // The back-end ends the consult leg once the caller and the target are joined.
    await provider.hangup({}, consult);
    await gone(stage);
    await shown(page.getByText("Handed off to Olivia Owner."));
    const reports = await endedReports(users.agent.id, 2);
    expect(reports.map((report) => report.hangupCause)).toEqual(["transferred", "transferred"]);
    await app.screenshot("transfer-handed-off-light");
    await page.getByRole("button", { name: "Done" }).click();
    await gone(page.getByText("Handed off to Olivia Owner."));
    expect(app.consoleErrors).toEqual([]);
  });

  it("transfers a caller to a queue at once", async () => {
    const { app, page, provider, users, stage } = await onRoutedCall({ theme: "dark" });
    await scriptTransfers(users.agent.id, { outcome: "answered", afterMs: 1200 });
    await stage.getByRole("button", { name: "Transfer", exact: true }).click();
    await stage.getByRole("button", { name: "Transfer now to Sales" }).click();
    const status = page.getByRole("region", { name: "Transfer", exact: true });
    await shown(status.getByText("Transferring to Sales…"));
    await app.screenshot("transfer-blind-dark");
    await shown(status.getByText("Transferred to Sales."));
    // The provider takes the caller away from the user's leg.
    await provider.hangup();
    await gone(stage);
    await shown(page.getByText("Transferred to Sales."));
    expect((await endedReports(users.agent.id, 1)).at(-1)?.hangupCause).toBe("transferred");
    const [start] = await requestsOf(users.agent.id, "/calls/transfers");
    expect(start?.body).toMatchObject({ mode: "blind", routedCallKey: "rk-transfer-1", target: { kind: "queue" } });
    await app.expectAccessible();
  });

  it("forgets a failed transfer's message once the call has ended", async () => {
    const { app, page, provider, users, stage } = await onRoutedCall({ theme: "light" });
    await page.setViewportSize({ width: 1024, height: 700 });
    await scriptTransfers(users.agent.id, { outcome: "failed", afterMs: 500 });
    await stage.getByRole("button", { name: "Transfer", exact: true }).click();
    await stage.getByRole("button", { name: "Transfer now to Sales" }).click();
    const failed = page.getByRole("region", { name: "Transfer", exact: true }).getByText("Transfer didn't go through. You're still on the call.");
    await shown(failed);
    await provider.hangup();
    await gone(stage);
    await gone(failed);
    await page.getByRole("link", { name: "Contacts", exact: true }).click();
    await shown(page.getByRole("heading", { name: "Contacts" }));
    expect(await page.getByText("Transfer didn't go through").count()).toBe(0);
    await app.screenshot("after-failed-transfer-contacts-1024-light");
  });

  it("gives up after 60 s without an answer and leaves the user on the call", async () => {
    const { page, users, stage } = await onRoutedCall({ clock: true });
    await scriptTransfers(users.agent.id, { outcome: "pending" });
    await stage.getByRole("button", { name: "Transfer", exact: true }).click();
    await stage.getByRole("button", { name: "Talk first to Olivia Owner" }).click();
    const status = page.getByRole("region", { name: "Transfer", exact: true });
    await shown(status.getByText("Calling Olivia Owner…"));
    await page.clock.fastForward(59_000);
    expect(await status.getByText("Calling Olivia Owner…").isVisible()).toBe(true);
    await page.clock.fastForward(1_500);
    await shown(status.getByText("The transfer timed out. You're still on the call."));
    expect(await stage.getByText("Connected").isVisible()).toBe(true);
    await status.getByRole("button", { name: "Back" }).click();
    await shown(stage.getByRole("region", { name: "Transfer to" }));
  });
});
