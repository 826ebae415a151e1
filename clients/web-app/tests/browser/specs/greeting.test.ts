import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { type Browser, chromium } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../../infra/dev-backend/src/store/seed";
import { AppPage, control, newWorkspace, shown } from "../support/app";
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "../support/chromium";

// Greetings: recorded from chromium's fake microphone (a 440 Hz file made with sox) or picked as
// files that sox makes in other rates, channel counts and formats; the development back-end checks
// each upload's WAV header and measures its length and pitch.

const work = fileURLToPath(new URL("../../../../../build/browser-tests/greeting/", import.meta.url));
const MICROPHONE_HZ = 440;

function sox(name: string, args: string[], synth: string[]): string {
  const path = `${work}${name}`;
  execFileSync("sox", ["-n", ...args, path, "synth", ...synth], { stdio: "ignore" });
  return path;
}

let browser: Browser;
const pages: AppPage[] = [];

beforeAll(async () => {
  mkdirSync(work, { recursive: true });
  const microphone = sox("microphone-440.wav", ["-r", "48000", "-c", "1", "-b", "16"], ["6", "sine", String(MICROPHONE_HZ), "vol", "0.5"]);
  // A browser of this file's own: its fake microphone plays the 440 Hz file.
  browser = await chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [...CHROMIUM_ARGS, "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${microphone}`],
  });
});

afterAll(async () => {
  await browser?.close();
});

async function open(options: { theme?: "light" | "dark"; withoutWorklets?: boolean } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  if (options.theme) await context.addInitScript((theme) => localStorage.setItem("velmara.web-app.theme", theme), options.theme);
  if (options.withoutWorklets) {
    await context.addInitScript(() => delete (window as { AudioWorkletNode?: unknown }).AudioWorkletNode);
  } else {
    // Notes the processors of the worklet nodes the page makes.
    await context.addInitScript(() => {
      const made: string[] = [];
      (window as unknown as { __workletNodes: string[] }).__workletNodes = made;
      const Original = window.AudioWorkletNode;
      window.AudioWorkletNode = class extends Original {
        constructor(context: BaseAudioContext, name: string, options?: AudioWorkletNodeOptions) {
          super(context, name, options);
          made.push(name);
        }
      };
    });
  }
  const page = await context.newPage();
  const app = new AppPage(page);
  pages.push(app);
  await page.goto(new URL("/settings/call-handling", inject("appUrl")).toString());
  const worklets = () => page.evaluate(() => (window as unknown as { __workletNodes?: string[] }).__workletNodes ?? []);
  return { app, page, worklets };
}

interface Measure {
  dataBytes: number;
  durationSeconds: number;
  frequencyHz: number | null;
  uploads: number;
}

const measured = (userId: string) => control<Measure>("GET", `/__test/greetings/${userId}`);

async function greetingPosts(userId: string): Promise<number> {
  const { requests } = await control<{ requests: { method: string; path: string }[] }>("GET", `/__test/requests?userId=${userId}`);
  return requests.filter((r) => r.method === "POST" && r.path.endsWith("/call-handling/greeting")).length;
}

// Records from the microphone for `seconds`, timed in the page, and saves it. Returns the bounds of
// the time the recorder ran: a busy page may start it late and fire the stop late.
async function recordAndSave(app: AppPage, seconds: number): Promise<{ atLeast: number; atMost: number }> {
  const page = app.page;
  const clicked = Date.now();
  await page.getByRole("button", { name: "Record greeting" }).click();
  await shown(page.getByText(/Recording…/));
  const recording = Date.now();
  const stopped = await page.evaluate(
    (ms) =>
      new Promise<number>((resolve) =>
        setTimeout(() => {
          [...document.querySelectorAll("button")].find((b) => b.textContent === "Stop recording")?.click();
          resolve(Date.now());
        }, ms),
      ),
    seconds * 1000,
  );
  await shown(page.getByLabel("Preview of the new greeting"), 20_000);
  await page.getByRole("button", { name: "Save greeting" }).click();
  await shown(page.getByText("Greeting saved."), 20_000);
  return { atLeast: (stopped - recording) / 1000, atMost: (stopped - clicked) / 1000 };
}

describe("greeting capture", () => {
  let seeded: SeededWorkspace;
  beforeAll(async () => {
    seeded = await newWorkspace();
  });

  it("records 3 s from the microphone through the audio worklet and uploads 16 kHz mono WAV at 440 Hz", async () => {
    const { app, page, worklets } = await open();
    await app.signIn(seeded.users.agent);
    await shown(page.getByRole("heading", { name: "Call handling", level: 1 }));
    await shown(page.getByText("Callers hear the default greeting."));
    await app.expectAccessible();
    await app.screenshot("call-handling-light");
    const ran = await recordAndSave(app, 3);
    const greeting = await measured(seeded.users.agent.id);
    // 16 kHz mono 16-bit: 32,000 bytes a second of recording, give or take a quarter second.
    expect(greeting.dataBytes).toBeGreaterThan(32_000 * ran.atLeast - 8_000);
    expect(greeting.dataBytes).toBeLessThan(32_000 * ran.atMost + 8_000);
    expect(greeting.frequencyHz).toBeCloseTo(MICROPHONE_HZ, -1);
    expect(await worklets()).toEqual(["greeting-capture"]);
    await shown(page.getByText(/Callers hear your custom greeting \(0:0\d\)\./));
    await app.screenshot("call-handling-saved-light");
  });

  it("records with a script processor where audio worklets are missing", async () => {
    const { app, page, worklets } = await open({ theme: "dark", withoutWorklets: true });
    await app.signIn(seeded.users.supervisor);
    await shown(page.getByRole("heading", { name: "Call handling", level: 1 }));
    await recordAndSave(app, 1.5);
    const greeting = await measured(seeded.users.supervisor.id);
    expect(greeting.durationSeconds).toBeGreaterThan(1.2);
    // The main thread may miss a buffer on a busy machine; the pitch is still the microphone's.
    expect(Math.abs((greeting.frequencyHz ?? 0) - MICROPHONE_HZ)).toBeLessThan(20);
    expect(await worklets()).toEqual([]);
    await app.expectAccessible();
    await app.screenshot("call-handling-saved-dark");
  });

  it("converts files of other rates, channel counts and formats for a member, refuses lengths outside 1-120 s, and shows the back-end's refusal", async () => {
    const { owner, agent } = seeded.users;
    const files = [
      { name: "stereo-44k.wav", args: ["-r", "44100", "-c", "2", "-b", "16"], seconds: 2.5, hz: 300 },
      { name: "mono-8k-8bit.wav", args: ["-r", "8000", "-c", "1", "-b", "8"], seconds: 1.5, hz: 500 },
      { name: "float-48k.wav", args: ["-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32"], seconds: 2, hz: 1000 },
      { name: "flac-22k.flac", args: ["-r", "22050", "-c", "2"], seconds: 2, hz: 700 },
      { name: "vorbis-48k.ogg", args: ["-r", "48000", "-c", "2"], seconds: 2, hz: 440 },
      { name: "mp3-44k.mp3", args: ["-r", "44100", "-c", "1"], seconds: 2, hz: 600 },
    ].map((f) => ({ ...f, path: sox(f.name, f.args, [String(f.seconds), "sine", String(f.hz), "vol", "0.5"]) }));
    const short = sox("short.wav", ["-r", "8000", "-c", "1"], ["0.5", "sine", "440"]);
    const long = sox("long.wav", ["-r", "8000", "-c", "1"], ["121", "sine", "440"]);

    const { app, page } = await open();
    await app.signIn(owner);
    await app.goto(`/admin/people/${agent.id}?view=call-handling`);
    await shown(page.getByRole("heading", { name: "Call handling for Alex Agent", level: 1 }));
    const picker = page.getByLabel("Greeting audio file");
    // The agent recorded a greeting of their own in the first test.
    let uploads = (await measured(agent.id).catch(() => ({ uploads: 0 }))).uploads;
    for (const file of files) {
      await picker.setInputFiles(file.path);
      await shown(page.getByLabel("Preview of the new greeting"), 20_000);
      await page.getByRole("button", { name: "Save greeting" }).click();
      await shown(page.getByText("Greeting saved."), 20_000);
      uploads += 1;
      await expect.poll(async () => (await measured(agent.id)).uploads).toBe(uploads);
      const greeting = await measured(agent.id);
      // Lossy decoders may pad the start or end by a frame or so.
      const lossy = file.name.endsWith(".mp3") || file.name.endsWith(".ogg");
      if (lossy) expect(Math.abs(greeting.durationSeconds - file.seconds), file.name).toBeLessThan(0.1);
      else expect(greeting.dataBytes, file.name).toBe(Math.round(file.seconds * 16_000) * 2);
      expect(greeting.frequencyHz, file.name).toBeCloseTo(file.hz, -1);
    }

    for (const path of [short, long]) {
      await picker.setInputFiles(path);
      await shown(page.getByRole("alert").filter({ hasText: "Greetings must be 1-120 seconds." }), 30_000);
    }
    expect(await greetingPosts(owner.id)).toBe(files.length);

    await control("POST", "/__test/faults", { path: `/v1/members/${agent.id}/call-handling/greeting`, method: "POST", status: 422, body: { error: "unsupported_audio" } });
    await picker.setInputFiles(files[0]!.path);
    await shown(page.getByLabel("Preview of the new greeting"), 20_000);
    await page.getByRole("button", { name: "Save greeting" }).click();
    await shown(page.getByRole("alert").filter({ hasText: "This audio was not accepted. Record or choose another greeting." }));
    // The preview stays for another try.
    await shown(page.getByLabel("Preview of the new greeting"));
    await app.expectAccessible();
    await app.screenshot("member-greeting-refused-light");

    // Unsaved settings hold the greeting back.
    await page.getByRole("button", { name: "Discard", exact: true }).click();
    await page.getByLabel("Send unanswered calls to voicemail").uncheck();
    await shown(page.getByText("Save or discard your settings changes before changing the greeting."));
    expect(await page.getByRole("button", { name: "Record greeting" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Save changes" }).click();
    await expect.poll(() => page.getByRole("button", { name: "Record greeting" }).isDisabled()).toBe(false);
    expect(await page.getByText("Save or discard your settings changes before changing the greeting.").count()).toBe(0);
  });
});
