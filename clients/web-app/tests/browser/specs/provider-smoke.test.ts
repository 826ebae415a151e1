import type { Page } from "playwright-core";
import { describe, expect, inject, it } from "vitest";
import { gone, newWorkspace, shown, useBrowser } from "../support/app";
import { type Hearing, hearsPitch, realProviderInit } from "../support/phone";
import { MICROPHONE_TONE_HZ } from "../support/tone-file";

// The provider's real SDK, at smoke level: it logs in to the development back-end's double of the
// provider's signalling, and calls both ways carry audio between the page and a far-end page.

const browser = useBrowser();
const FAR_END_TONE_HZ = 440;

type FarEnd = {
  ready(): Promise<void>;
  calls(): Array<{ callId: string; direction: string; state: string; dtmf: string; media: string }>;
  ring(): Promise<void>;
  answer(): Promise<void>;
  hangup(callId?: string, cause?: Record<string, unknown>): void;
  dial(options: { from: string; name?: string; headers?: Array<{ name: string; value: string }> }): Promise<string>;
  hears(): Hearing | null;
};

function farEnd(page: Page) {
  const run = <T>(script: (far: FarEnd, arg: unknown) => T | Promise<T>, arg?: unknown) =>
    page.evaluate(
      ([source, value]) => {
        const far = (window as unknown as { farEnd: FarEnd }).farEnd;
        return (new Function("far", "arg", `return (${source})(far, arg);`) as (far: FarEnd, arg: unknown) => unknown)(far, value);
      },
      [script.toString(), arg] as const,
    ) as Promise<T>;
  return run;
}

async function openFarEnd(): Promise<{ page: Page; run: ReturnType<typeof farEnd> }> {
  const wire = inject("providerWireUrl");
  if (!wire) throw new Error("no provider wire double");
  const app = await browser.open();
  await app.page.goto(`${wire.replace(/^ws/, "http")}/far-end`);
  const run = farEnd(app.page);
  await run((far) => far.ready());
  return { page: app.page, run };
}

describe("the provider's SDK through the signalling double", () => {
  it("calls out and takes a call in, with audio both ways", async () => {
    const far = await openFarEnd();
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [realProviderInit()] });
    await app.signIn(users.agent);
    await shown(app.page.getByText("Ready for calls"), 20_000);

    await app.page.getByLabel("Number to call").fill("+15551234567");
    await app.page.getByRole("button", { name: "Call", exact: true }).click();
    const stage = app.page.getByRole("region", { name: "Current call" });
    await far.page.waitForFunction(() => (window as unknown as { farEnd: FarEnd }).farEnd.calls().length === 1);
    await far.run((f) => f.ring());
    await shown(stage.getByText("Ringing…"));
    await far.run((f) => f.answer());
    await shown(stage.getByText("Connected"));
    await hearsPitch(() => far.run((f) => f.hears()), MICROPHONE_TONE_HZ, 15_000);
    await hearsPitch(() => app.page.evaluate(remoteHearing), FAR_END_TONE_HZ, 15_000);
    await stage.getByRole("button", { name: "Keypad" }).click();
    await stage.getByRole("group", { name: "Call keypad" }).getByRole("button", { name: "7", exact: true }).click();
    await far.page.waitForFunction(() => (window as unknown as { farEnd: FarEnd }).farEnd.calls()[0]?.dtmf === "7");
    await stage.getByRole("button", { name: "Hang up" }).click();
    await gone(stage);
    await far.page.waitForFunction(() => (window as unknown as { farEnd: FarEnd }).farEnd.calls()[0]?.state === "ended");

    await far.run((f) => f.dial({ from: "+14155550142", name: "Priya Patel", headers: [{ name: "X-Velmara-Call", value: "rk-smoke" }] }));
    const sheet = app.page.getByRole("dialog", { name: "Incoming call" });
    await shown(sheet.getByText("Priya Patel"));
    await sheet.getByRole("button", { name: "Accept" }).click();
    await shown(stage.getByText("Connected"));
    await hearsPitch(() => far.run((f) => f.hears()), MICROPHONE_TONE_HZ, 15_000);
    await hearsPitch(() => app.page.evaluate(remoteHearing), FAR_END_TONE_HZ, 15_000);
    await far.run((f) => f.hangup());
    await gone(stage);
    expect(app.consoleErrors).toEqual([]);
  });
});

// What the page plays from the far end (the SDK's remote audio element), as the strongest pitch.
function remoteHearing(): Promise<Hearing | null> {
  const element = document.getElementById("telnyx-remote-audio-sink") as HTMLAudioElement | null;
  const stream = element?.srcObject;
  if (!(stream instanceof MediaStream)) return Promise.resolve(null);
  const context = new AudioContext();
  const analyser = context.createAnalyser();
  analyser.fftSize = 4096;
  context.createMediaStreamSource(stream).connect(analyser);
  return new Promise((resolve) =>
    setTimeout(() => {
      const bins = new Float32Array(analyser.frequencyBinCount);
      analyser.getFloatFrequencyData(bins);
      let best = 0;
      for (let i = 1; i < bins.length; i += 1) if (bins[i]! > bins[best]!) best = i;
      void context.close();
      resolve({ dominantHz: (best * context.sampleRate) / analyser.fftSize, levelDb: bins[best]! });
    }, 400),
  );
}
