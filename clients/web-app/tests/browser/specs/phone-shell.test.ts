import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { fakeDesktop, fakeDesktopScript } from "../support/fake-desktop";
import { FAKE_PROVIDER, fakeProvider } from "../support/phone";

// The softphone's contract with the desktop shell (the shell's global faked): every state change
// is reported, and Accept on the shell's notification takes the call.

const browser = useBrowser();

type Reported = { callActive: boolean; incoming: { callId: string; caller: string } | null; line: string };

async function reports(page: Page): Promise<Reported[]> {
  return (await fakeDesktop(page).calls())
    .filter((call) => call.name === "report_softphone_state")
    .map((call) => (call.args as { state: Reported }).state);
}

describe("the softphone in the desktop shell", () => {
  it("reports its state from the start, and answers when the shell's notification is accepted", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER], desktop: fakeDesktopScript({ replies: { "app:version": "0.34.0" } }) });
    await app.signIn(users.agent);
    const provider = fakeProvider(app.page);
    await provider.connected();
    await shown(app.page.getByText("Ready for calls"));
    const before = await reports(app.page);
    expect(before[0]).toEqual({ callActive: false, incoming: null, line: "offline" });
    expect(before.at(-1)).toEqual({ callActive: false, incoming: null, line: "ready" });

    const callId = await provider.ringInbound("+14155550142", { name: "Priya Patel" });
    await app.page.waitForFunction(
      (id) =>
        (window as unknown as { __VELMARA_FAKE_DESKTOP__: { state: { calls: Array<{ name: string; args?: { state?: Reported } }> } } }).__VELMARA_FAKE_DESKTOP__.state.calls.some(
          (call) => call.name === "report_softphone_state" && call.args?.state?.incoming?.callId === id,
        ),
      callId,
    );
    // Named as the incoming-call sheet names the caller: the workspace's contact with its organisation,
    // which comes from the contact lookup after the first report (the shell updates its notification).
    await expect
      .poll(async () => (await reports(app.page)).at(-1), { timeout: 15_000 })
      .toEqual({ callActive: true, incoming: { callId, caller: "Priya Patel · Northwind Traders" }, line: "ready" });

    // Another call's id, or another action, changes nothing.
    await fakeDesktop(app.page).emit("incoming-call-action", { action: "accept", callId: "someone-else" });
    await fakeDesktop(app.page).emit("incoming-call-action", { action: "snooze", callId });
    await app.page.waitForTimeout(300);
    expect(await app.page.getByRole("dialog", { name: "Incoming call" }).isVisible()).toBe(true);

    await fakeDesktop(app.page).emit("incoming-call-action", { action: "accept", callId });
    await fakeDesktop(app.page).emit("incoming-call-action", { action: "accept", callId });
    await shown(app.page.getByRole("region", { name: "Current call" }).getByText("Connected"));
    expect((await reports(app.page)).at(-1)).toEqual({ callActive: true, incoming: null, line: "ready" });
    expect(app.consoleErrors).toEqual([]);
  });
});
