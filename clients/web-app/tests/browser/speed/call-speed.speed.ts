import { mkdirSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER, type Hearing, fakeProvider } from "../support/phone";
import { MICROPHONE_TONE_HZ } from "../support/tone-file";

// Figures, not a test (bench/call_speed.sh): calls on the fake provider in Debian's chromium with
// real media to the far end in the page, timed from pressing Call to the provider's SDK having the
// call (where the far end starts ringing), and from the far end answering to each side hearing the
// other's tone.

const browser = useBrowser();
const FAR_END_TONE_HZ = 440;
const CALLS = Number(process.env.VELMARA_CALL_SPEED_CALLS ?? "5");
const OUT = fileURLToPath(new URL("../../../../../build/browser-tests/", import.meta.url));

function summary(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)]!.toFixed(0)}, min ${sorted[0]!.toFixed(0)}, max ${sorted.at(-1)!.toFixed(0)}`;
}

function hears(hearing: Hearing | null, hz: number): boolean {
  return hearing !== null && hearing.levelDb > -70 && Math.abs(hearing.dominantHz - hz) < 15;
}

describe("call speed in chromium on the fake provider", () => {
  it("measures", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER] });
    await app.signIn(users.agent);
    const page = app.page;
    const provider = fakeProvider(page);
    await provider.connected();
    await shown(page.getByText("Ready for calls"));
    const stage = page.getByRole("region", { name: "Current call" });
    const ringing: number[] = [];
    const bothWays: number[] = [];

    for (let call = 0; call < CALLS; call += 1) {
      await page.getByLabel("Number to call").fill("(555) 123-4567");
      const pressed = Date.now();
      await page.getByRole("button", { name: "Call", exact: true }).click();
      await page.waitForFunction(
        () => (window as unknown as { __velmaraFakeProvider: { calls(): Array<{ state: string }> } }).__velmaraFakeProvider.calls().at(-1)?.state === "trying",
        null,
        { polling: 5 },
      );
      ringing.push(Date.now() - pressed);
      await provider.ring();
      const answered = Date.now();
      await provider.answer();
      let far = false;
      let near = false;
      while (!(far && near)) {
        if (Date.now() - answered > 15_000) throw new Error("no audio both ways within 15 s");
        far ||= hears(await provider.farEndHears(), MICROPHONE_TONE_HZ);
        near ||= hears(await provider.nearEndHears(), FAR_END_TONE_HZ);
      }
      bothWays.push(Date.now() - answered);
      await stage.getByRole("button", { name: "Hang up" }).click();
      await stage.waitFor({ state: "detached" });
    }

    const lines = [
      `Chromium, fake provider with real media to a far end in the page, ${CALLS} calls:`,
      `  Call pressed -> the provider has the call (ms): ${summary(ringing)}`,
      `  far end answered -> audio both ways (ms):      ${summary(bothWays)}   goal: within 1500 ms${bothWays.every((v) => v <= 1500) ? " (met)" : " (NOT met)"}`,
    ];
    console.log(lines.join("\n"));
    mkdirSync(OUT, { recursive: true });
    writeFileSync(`${OUT}call-speed.txt`, `${lines.join("\n")}\n`);
  });
});
