import { readdirSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { gone, newWorkspace, shown, useBrowser } from "../support/app";
import {
  FIRST_WORDS_THEN_MEDIA,
  FIRST_WORD_EVENTS,
  SPEAKING_MICROPHONE,
  callRecord,
  farEndHeard,
  firstHeard,
  firstWordEvents,
  say,
  senderAndMicrophone,
  type ToneSpan,
  waitForPhase,
} from "../support/first-word";
import { FAKE_PROVIDER, fakeProvider, requestsOf } from "../support/phone";

// The first-word hold on the fake provider with real WebRTC: after Accept the microphone is held
// until the caller's audio arrives, then played to the far end in order.

const browser = useBrowser();

// The hold's worklet module arrives 3 s late. (The browser's request interception does not see a
// worklet's module request, so the delay sits where the page loads it.)
const SLOW_WORKLET = `(() => {
  const addModule = AudioWorklet.prototype.addModule;
  AudioWorklet.prototype.addModule = function (url, options) {
    const late = String(url).includes("first-word-worklet-");
    return new Promise((resolve) => setTimeout(resolve, late ? 3000 : 0)).then(() => addModule.call(this, url, options));
  };
})();`;

async function acceptedCall(options: { mediaDelayMs: number; init?: string[] }) {
  const { users } = await newWorkspace({ firstWordHold: true });
  const app = await browser.open({ init: [FAKE_PROVIDER, SPEAKING_MICROPHONE, FIRST_WORD_EVENTS, ...(options.init ?? [])] });
  await app.signIn(users.agent);
  const page = app.page;
  const provider = fakeProvider(page);
  await provider.connected();
  await shown(page.getByText("Ready for calls"));
  // The account's feature is read with the session.
  await page.waitForFunction(() => (window as unknown as { __velmaraTelephony: { adapter: { capabilities: { firstWordHold: { hooks: { enabled(): boolean } | null } } } } }).__velmaraTelephony.adapter.capabilities.firstWordHold.hooks?.enabled() === true);
  await provider.delayMedia(options.mediaDelayMs);
  await provider.ringInbound("+14155550142", { name: "Priya Patel" });
  const sheet = page.getByRole("dialog", { name: "Incoming call" });
  await sheet.getByRole("button", { name: "Accept" }).click();
  return { app, page, provider, users, stage: page.getByRole("region", { name: "Current call" }) };
}

describe("the first-word hold", () => {
  it("holds the first words until the caller's audio arrives, then plays them to the far end in order", async () => {
    // The far end's media starts only after the first words, said while the call connects.
    const { app, page, users, stage } = await acceptedCall({ mediaDelayMs: 120_000, init: [FIRST_WORDS_THEN_MEDIA] });
    const hold = await waitForPhase(page, "hold");
    await shown(stage.getByText("Connected"), 20_000);
    await page.waitForFunction(() => (window as unknown as { __firstWordScript?: unknown }).__firstWordScript !== undefined, null, { timeout: 20_000 });
    const { spoken, record } = await page.evaluate(
      () => (window as unknown as { __firstWordScript: { spoken: ToneSpan[]; record: Record<string, unknown> } }).__firstWordScript,
    );
    // Connected, with the caller's audio path not up yet.
    expect(record).toMatchObject({ status: "connected", audioPath: "connecting", firstWordHold: { outcome: "held" } });

    const release = await waitForPhase(page, "release");
    const drained = await waitForPhase(page, "drained");
    expect(["inbound-rtp", "remote-track-unmuted"]).toContain(release.reason);
    // Released only once the far end's media started, well after both tones were said.
    expect(release.at).toBeGreaterThan(spoken[1]!.to);
    expect(release.at - hold.at).toBeGreaterThan(600);
    expect(drained.drainMs).toBeLessThanOrEqual(2_003);
    expect((await firstWordEvents(page)).map((event) => event.phase)).toEqual(["hold", "release", "drained"]);
    await page.waitForFunction(() => (window as unknown as { __velmaraTelephony: { controller: { getState(): { call: { audioPath?: string } } } } }).__velmaraTelephony.controller.getState().call.audioPath === "open");

    // The far end heard both held tones after the release, in the order they were said.
    let heard = await farEndHeard(page);
    await expect
      .poll(async () => firstHeard((heard = await farEndHeard(page)), 2_500), { timeout: 15_000 })
      .not.toBeNull();
    const first = firstHeard(heard, 1_500);
    const second = firstHeard(heard, 2_500);
    expect(first, JSON.stringify(heard.slice(0, 40))).not.toBeNull();
    expect(second).not.toBeNull();
    expect(first!).toBeGreaterThanOrEqual(release.at - 100);
    expect(second!).toBeGreaterThan(first!);

    await stage.getByRole("button", { name: "Hang up" }).click();
    await gone(stage);
    expect(await callRecord(page)).toMatchObject({ status: "ended", audioPath: "open", firstWordHold: { outcome: "held" } });
    const reports = async () => (await requestsOf(users.agent.id, "/call-reports")).map((r) => r.body as { endedAt: string | null; firstWordHold?: unknown });
    await expect.poll(async () => (await reports()).some((body) => body.endedAt !== null), { timeout: 10_000 }).toBe(true);
    expect((await reports()).find((body) => body.endedAt !== null)?.firstWordHold).toEqual({ outcome: "held" });
    expect(app.consoleErrors).toEqual([]);
  });

  it("releases by the fallback timer without far-end media, and puts the microphone back when its audio context stops", async () => {
    const { page, provider, stage } = await acceptedCall({ mediaDelayMs: 120_000 });
    await shown(stage.getByText("Connected"), 20_000);
    const hold = await waitForPhase(page, "hold");
    const release = await waitForPhase(page, "release", 20_000);
    expect(release.reason).toBe("fallback");
    // The fallback timer runs from the connection, which came after Accept's hold.
    expect(release.at - hold.at).toBeGreaterThan(2_000);
    const routed = await senderAndMicrophone(page);
    expect(routed.sender).not.toBe(routed.microphone);

    await page.evaluate(() => (window as unknown as { __velmaraTelephony: { firstWord: { sharedContext(): AudioContext } } }).__velmaraTelephony.firstWord.sharedContext().suspend());
    await expect
      .poll(async () => (await callRecord(page)).firstWordHold, { timeout: 5_000 })
      .toEqual({ outcome: "abandoned", reason: "audio-context-suspended" });
    await expect.poll(async () => {
      const now = await senderAndMicrophone(page);
      return now.sender !== null && now.sender === now.microphone;
    }, { timeout: 5_000 }).toBe(true);
    // The far end hears the microphone live again.
    const spoken = await say(page, [{ hz: 1_800, ms: 400 }]);
    let heard: number | null = null;
    await expect.poll(async () => (heard = firstHeard(await farEndHeard(page), 1_800)), { timeout: 15_000 }).not.toBeNull();
    expect(heard! - spoken[0]!.from).toBeLessThan(1_500);
    expect((await callRecord(page)).audioPath).toBe("open");
    await provider.hangup();
  });

  it("answers with the microphone when the hold's worklet is too slow to load", async () => {
    const { page, stage } = await acceptedCall({ mediaDelayMs: 0, init: [SLOW_WORKLET] });
    await shown(stage.getByText("Connected"), 20_000);
    expect(await callRecord(page)).toMatchObject({ firstWordHold: { outcome: "skipped", reason: "start-timeout" } });
    expect((await callRecord(page)).audioPath).toBeUndefined();
    const routed = await senderAndMicrophone(page);
    expect(routed.sender).toBe(routed.microphone);
    await stage.getByRole("button", { name: "Hang up" }).click();
  });
});

// The worklet itself in Chromium's offline audio rendering: messages sent while the context is
// suspended at a quantum's start act at that exact quantum.
describe("the first-word worklet, rendered offline", () => {
  const dist = process.env.VELMARA_BROWSER_DIST ?? "";
  const worklet = readdirSync(`${dist}/assets`).find((name) => /^first-word-worklet-.+\.js$/.test(name));

  it("is an asset of its own", () => {
    expect(worklet).toBeDefined();
  });

  it("holds, releases at an exact quantum, skips silence, drops at the deadline, and mutes", async () => {
    const app = await browser.open({ path: "/" });
    const result = await app.page.evaluate(async (url) => {
      const rate = 44_100;
      const Q = 128;
      // Quanta 0-99 a 440 Hz tone, 100-299 silence, then an 880 Hz tone to the end.
      const quanta = 1_200;
      const input = new Float32Array(quanta * Q);
      for (let i = 0; i < input.length; i += 1) {
        const q = Math.floor(i / Q);
        if (q < 100) input[i] = 0.5 * Math.sin((2 * Math.PI * 440 * i) / rate);
        else if (q >= 300) input[i] = 0.4 * Math.sin((2 * Math.PI * 880 * i) / rate);
      }
      const render = async (script: Array<[number, unknown]>) => {
        const context = new OfflineAudioContext(1, input.length, rate);
        await context.audioWorklet.addModule(url);
        const node = new AudioWorkletNode(context, "first-word-hold", {
          numberOfInputs: 1,
          numberOfOutputs: 1,
          outputChannelCount: [1],
          channelCount: 1,
          channelCountMode: "explicit",
        });
        const reports: Array<Record<string, unknown>> = [];
        node.port.onmessage = (event) => reports.push(event.data);
        const buffer = context.createBuffer(1, input.length, rate);
        buffer.copyToChannel(input, 0);
        const source = context.createBufferSource();
        source.buffer = buffer;
        source.connect(node).connect(context.destination);
        source.start();
        for (const [quantum, message] of script) {
          void context.suspend((quantum * Q) / rate).then(() => {
            node.port.postMessage(message);
            void context.resume();
          });
        }
        const rendered = await context.startRendering();
        await new Promise((resolve) => setTimeout(resolve, 50));
        return { output: Array.from(rendered.getChannelData(0)), reports };
      };
      const same = (output: number[], at: number, from: number, count: number) => {
        for (let i = 0; i < count * Q; i += 1) if (output[at * Q + i] !== input[from * Q + i]) return false;
        return true;
      };
      const silent = (output: number[], from: number, to: number) => output.slice(from * Q, to * Q).every((s) => s === 0);

      const released = await render([[300, { type: "release", reason: "inbound-rtp" }]]);
      const muted = await render([
        [50, { type: "mute", muted: true }],
        [120, { type: "mute", muted: false }],
        [300, { type: "release", reason: "fallback" }],
      ]);
      return {
        released: {
          reports: released.reports,
          heldSilent: silent(released.output, 0, 300),
          // The held tone plays from the release on, sample for sample.
          heldPlays: same(released.output, 300, 0, 100),
          // The silence that followed it is skipped: the 880 Hz tone comes next.
          silenceSkipped: same(released.output, 400, 300, 10),
          // Past the deadline the live input goes straight through.
          livePassthrough: same(released.output, 300 + 690 + 1, 300 + 690 + 1, 100),
        },
        muted: {
          reports: muted.reports,
          silentUntilLive: silent(muted.output, 0, 300),
          // Only what came after unmuting (silence, then the 880 Hz tone) is sent: the first tone is gone.
          firstToneGone: muted.output.slice(300 * Q, 500 * Q).every((s, i) => s === input[(300 + Math.floor(i / Q)) * Q + (i % Q)]),
        },
      };
    }, `/assets/${worklet}`);

    const phases = (reports: Array<Record<string, unknown>>) => reports.filter((r) => r.phase).map((r) => r.phase);
    expect(phases(result.released.reports)).toEqual(["hold", "release", "drained"]);
    expect(result.released.reports[1]).toMatchObject({ phase: "release", frames: 300, reason: "inbound-rtp" });
    expect(result.released.reports[2]).toMatchObject({ phase: "drained", drainMs: 2_003, frames: 0 });
    // About 100 quanta were still queued behind live speech at the deadline.
    expect(result.released.reports[2]).toMatchObject({ dropped: 101 });
    expect(result.released).toMatchObject({ heldSilent: true, heldPlays: true, silenceSkipped: true, livePassthrough: true });

    expect(phases(result.muted.reports)).toEqual(["hold", "release", "drained"]);
    expect(result.muted.reports[1]).toMatchObject({ phase: "release", frames: 180 });
    expect(result.muted).toMatchObject({ silentUntilLive: true, firstToneGone: true });
  });
});
