import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { gone, newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER, fakeProvider, hearsPitch, requestsOf, soundLevels } from "../support/phone";
import { MICROPHONE_TONE_HZ } from "../support/tone-file";

// Calls in the webview mode on the fake provider SDK: real WebRTC media between the page and a far
// end in the same page, the provider's signalling played by the test.

const browser = useBrowser();
const FAR_END_TONE_HZ = 440;

async function signedIn(options: { theme?: "light" | "dark"; clock?: boolean } = {}) {
  const { workspace, users } = await newWorkspace();
  const app = await browser.open({ init: [FAKE_PROVIDER], ...options });
  await app.signIn(users.agent);
  const provider = fakeProvider(app.page);
  await provider.connected();
  await shown(app.page.getByText("Ready for calls"));
  return { app, page: app.page, provider, users, workspace };
}

// Dials from the phone screen and waits for the provider's SDK to have the call.
async function dial(page: Page, number: string) {
  await page.getByLabel("Number to call").fill(number);
  await page.getByRole("button", { name: "Call", exact: true }).click();
  await shown(page.getByRole("region", { name: "Current call" }).getByText("Calling…"));
  await page.waitForFunction(() => {
    const handle = (window as unknown as { __velmaraFakeProvider: { calls(): Array<{ state: string }> } }).__velmaraFakeProvider;
    return handle.calls().at(-1)?.state === "trying";
  });
}

describe("calls on the phone screen", () => {
  it("places a call with mute, hold and keypad, with audio both ways", async () => {
    const { app, page, provider } = await signedIn({ theme: "light" });
    await dial(page, "(555) 123-4567");
    const stage = page.getByRole("region", { name: "Current call" });
    expect((await provider.lastCall())?.destinationNumber).toBe("+15551234567");
    expect((await provider.lastCall())?.callerNumber).toBe("+14155550103");

    await provider.ring();
    await shown(stage.getByText("Ringing…"));
    await provider.answer();
    await shown(stage.getByText("Connected"));
    await hearsPitch(provider.farEndHears, MICROPHONE_TONE_HZ);
    await hearsPitch(provider.nearEndHears, FAR_END_TONE_HZ);

    await stage.getByRole("button", { name: "Mute" }).click();
    await shown(stage.getByRole("button", { name: "Unmute", pressed: true }));
    expect((await provider.lastCall())?.muted).toBe(true);
    await stage.getByRole("button", { name: "Unmute" }).click();
    await shown(stage.getByRole("button", { name: "Mute", pressed: false }));
    // Unmuted, the far end hears the microphone again.
    await hearsPitch(provider.farEndHears, MICROPHONE_TONE_HZ);

    // One keypad while in a call: the call's, which echoes the digits it sent.
    expect(await page.getByRole("group", { name: "Dial pad" }).count()).toBe(0);
    await stage.getByRole("button", { name: "Keypad" }).click();
    const keypad = stage.getByRole("group", { name: "Call keypad" });
    for (const key of ["1", "2"]) await keypad.getByRole("button", { name: key, exact: true }).click();
    await page.keyboard.press("#");
    await page.waitForFunction(() => {
      const calls = (window as unknown as { __velmaraFakeProvider: { calls(): Array<{ dtmf: string }> } }).__velmaraFakeProvider.calls();
      return calls.at(-1)?.dtmf === "12#";
    });
    await shown(stage.getByText("Tones sent: 12#"));

    await stage.getByRole("button", { name: "Hold" }).click();
    await shown(stage.getByText("On hold"));
    await app.expectAccessible();
    await app.screenshot("phone-call-held-light");
    await stage.getByRole("button", { name: "Resume" }).click();
    await shown(stage.getByText("Connected"));

    await stage.getByRole("button", { name: "Hang up" }).click();
    await gone(stage);
    expect((await provider.lastCall())?.sdkHangups).toBe(1);
    expect(app.consoleErrors).toEqual([]);
  });

  it("keeps a call up when the provider refuses to hold it", async () => {
    const { page, provider } = await signedIn();
    await dial(page, "+15551234567");
    await provider.answer();
    const stage = page.getByRole("region", { name: "Current call" });
    await shown(stage.getByText("Connected"));
    await provider.failNextHold();
    await stage.getByRole("button", { name: "Hold" }).click();
    await shown(stage.getByRole("alert").getByText("Could not hold the call."));
    expect(await stage.getByText("Connected").isVisible()).toBe(true);
    await stage.getByRole("button", { name: "Hang up" }).click();
  });

  it("tells a busy number with its SIP code", async () => {
    const { app, page, provider } = await signedIn({ theme: "dark" });
    await dial(page, "+15551234567");
    await provider.ring();
    await provider.hangup({ cause: "USER_BUSY", sipCode: 486, sipReason: "Busy Here" });
    await shown(page.getByRole("alert").getByText("Number is busy (SIP 486)"));
    await app.screenshot("phone-busy-dark");
  });

  it("ends a call still dialing after 30 s with the carrier's silence, and hangs it up", async () => {
    const { page, provider } = await signedIn({ clock: true });
    await page.getByLabel("Number to call").fill("+15551234567");
    await page.getByRole("button", { name: "Call", exact: true }).click();
    await shown(page.getByText("Calling…"));
    await page.clock.fastForward(29_000);
    expect(await page.getByText("Calling…").isVisible()).toBe(true);
    await page.clock.fastForward(1_500);
    await shown(page.getByRole("alert").getByText("No response from the carrier after 30 s"));
    expect((await provider.lastCall())?.sdkHangups).toBe(1);
  });

  it("takes an inbound call whose routed key the call reports carry, and shows no second call", async () => {
    const { app, page, provider, users } = await signedIn({ theme: "dark" });
    const first = await provider.ringInbound("+14155550142", { name: "Priya Patel", headers: [{ name: "X-Velmara-Call", value: "rk-routed-1" }] });
    const sheet = page.getByRole("dialog", { name: "Incoming call" });
    await shown(sheet.getByText("Priya Patel"));
    await app.expectAccessible();
    await app.screenshot("incoming-call-dark");
    // Accept has the focus: the keyboard takes the call.
    await page.keyboard.press("Enter");
    const stage = page.getByRole("region", { name: "Current call" });
    await shown(stage.getByText("Connected"));
    await hearsPitch(provider.farEndHears, MICROPHONE_TONE_HZ);

    await provider.ringInbound("+12125550187", { name: "Marcus Chen" });
    await page.waitForTimeout(500);
    expect(await page.getByRole("dialog", { name: "Incoming call" }).count()).toBe(0);
    expect((await provider.lastCall())?.sdkHangups).toBe(1);

    await provider.hangup({ cause: "NORMAL_CLEARING" }, first);
    await gone(stage);
    const reports = async () =>
      (await requestsOf(users.agent.id, "/call-reports")).map((r) => r.body as { providerCallId: string; routedCallKey?: string; endedAt: string | null; answeredAt: string | null });
    for (let i = 0; i < 50 && (await reports()).length < 3; i += 1) await page.waitForTimeout(200);
    const bodies = await reports();
    expect(bodies).toHaveLength(3);
    expect(bodies.map((b) => [b.providerCallId, b.routedCallKey, b.answeredAt !== null, b.endedAt !== null])).toEqual([
      ["rk-routed-1", "rk-routed-1", false, false],
      ["rk-routed-1", "rk-routed-1", true, false],
      ["rk-routed-1", "rk-routed-1", true, true],
    ]);
  });

  it("tells cancelled, declined and missed calls apart, and files only the missed one in Voicemail & Missed", async () => {
    const { page, provider } = await signedIn();
    const stage = page.getByRole("region", { name: "Current call" });
    await dial(page, "(555) 010-0100");
    await stage.getByRole("button", { name: "Hang up" }).click();
    await gone(stage);
    const sheet = page.getByRole("dialog", { name: "Incoming call" });
    await provider.ringInbound("+14155550142", { name: "Priya Patel" });
    await sheet.getByRole("button", { name: "Decline" }).click();
    await gone(sheet);
    await provider.ringInbound("+12125550111");
    await shown(sheet);
    await provider.hangup({ cause: "ORIGINATOR_CANCEL" });
    await gone(sheet);

    const row = (who: string) => page.getByRole("region", { name: "Recent calls" }).getByRole("listitem").filter({ hasText: who }).first();
    await shown(row("(555) 010-0100").getByText("Cancelled"));
    await shown(row("Priya Patel").getByText("Declined"));
    await shown(row("(212) 555-0111").getByText("Missed"));
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Voicemail & Missed" }).click();
    await shown(page.getByRole("listitem", { name: "Missed call from (212) 555-0111" }).getByText("Claimed by you"));
    expect(await page.getByRole("listitem", { name: /from Priya Patel/ }).filter({ hasText: "Your line" }).count()).toBe(0);
  });

  it("sounds key 5 as 770 and 1,336 Hz, and no end tone for a declined call", async () => {
    const { page, provider } = await signedIn();
    const [low, high, other] = await soundLevels(page, [770, 1336, 1209], () =>
      page.getByRole("group", { name: "Dial pad" }).getByRole("button", { name: "5", exact: true }).click(),
    );
    expect(low).toBeGreaterThan(-60);
    expect(high).toBeGreaterThan(-60);
    expect(other).toBeLessThan(Math.min(low!, high!) - 20);

    await provider.ringInbound("+14155550142");
    const sheet = page.getByRole("dialog", { name: "Incoming call" });
    await shown(sheet);
    const declined = await soundLevels(page, [620, 480], () => sheet.getByRole("button", { name: "Decline" }).click());
    expect(Math.max(...declined)).toBeLessThan(-90);

    await provider.ringInbound("+14155550142");
    await sheet.getByRole("button", { name: "Accept" }).click();
    await shown(page.getByRole("region", { name: "Current call" }).getByText("Connected"));
    // The peaks are kept, so a longer window only gives a busy machine time to start the tone.
    const ended = await soundLevels(page, [620, 480], () => provider.hangup({ cause: "NORMAL_CLEARING" }), 2000);
    expect(Math.min(...ended)).toBeGreaterThan(-60);
  });
});
