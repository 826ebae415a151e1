import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER, UNPLUGGABLE_MICROPHONES, fakeProvider, hearsPitch, unplugMicrophone } from "../support/phone";
import { MICROPHONE_TONE_HZ } from "../support/tone-file";

// Settings › Call audio with chromium's fake devices, and a chosen microphone unplugged mid-call.

const browser = useBrowser();
const HEADSET = "Fake Audio Input 2";

describe("call audio", () => {
  it("uses the chosen microphone, and switches to the default when it disappears mid-call", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER, UNPLUGGABLE_MICROPHONES], theme: "light" });
    await app.signIn(users.agent);
    const provider = fakeProvider(app.page);
    await provider.connected();

    await app.goto("/settings/call-audio");
    const microphone = app.page.getByLabel("Microphone");
    // With chromium's fake devices the page may capture at once, so the names show without asking.
    await app.page.waitForFunction(
      (name) => [...document.querySelectorAll("option")].some((option) => option.textContent === name),
      HEADSET,
    );
    await microphone.selectOption({ label: HEADSET });
    await app.expectAccessible();
    await app.screenshot("settings-call-audio-light");

    await app.goto("/phone");
    await shown(app.page.getByText("Ready for calls"));
    await app.page.getByLabel("Number to call").fill("+15551234567");
    await app.page.getByRole("button", { name: "Call", exact: true }).click();
    const stage = app.page.getByRole("region", { name: "Current call" });
    await shown(stage.getByText("Calling…"));
    await app.page.waitForFunction(() => (window as unknown as { __velmaraFakeProvider: { calls(): unknown[] } }).__velmaraFakeProvider.calls().length === 1);
    await provider.answer();
    await shown(stage.getByText("Connected"));
    expect(await app.page.evaluate(() => (window as unknown as { __velmaraMicrophones: { openLabels(): string[] } }).__velmaraMicrophones.openLabels())).toEqual([HEADSET]);

    await unplugMicrophone(app.page, HEADSET);
    await shown(stage.getByText(`${HEADSET} disconnected. Switched to the default microphone.`));
    await hearsPitch(provider.farEndHears, MICROPHONE_TONE_HZ);
    await app.screenshot("call-microphone-switched-light");
    await stage.getByRole("button", { name: "Hang up" }).click();

    await app.goto("/settings/call-audio");
    await shown(app.page.getByText(`${HEADSET} isn’t connected, so calls use the system default.`));
  });

  it("shows Settings › Call audio and › Phone numbers in the dark theme", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "dark" });
    await app.signIn(users.agent);
    await app.goto("/settings/call-audio");
    await shown(app.page.getByRole("heading", { name: "Call audio", level: 1 }));
    await shown(app.page.getByRole("switch", { name: "Ring for incoming calls" }));
    await app.expectAccessible();
    await app.screenshot("settings-call-audio-dark");

    await app.goto("/settings/numbers");
    await shown(app.page.getByRole("heading", { name: "Your numbers" }));
    await shown(app.page.getByText("(415) 555-0103").first());
    await app.page.getByText("Connection details").click();
    await app.expectAccessible();
    await app.screenshot("settings-phone-numbers-dark");
    // The number in use, never a placeholder.
    await shown(app.page.getByText("What the people you call see. Now: (415) 555-0103."));
    await app.page.getByRole("radio", { name: "Automatic (your line's number)" }).check();
    await shown(app.page.getByRole("status").getByText("Saved."));
    expect(await app.page.getByRole("radio", { name: "Automatic (your line's number)" }).isChecked()).toBe(true);
    await shown(app.page.getByText("What the people you call see. Now: No caller ID set."));
  });
});
