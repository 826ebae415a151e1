import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { type AppPage, gone, newWorkspace, shown, useBrowser } from "../support/app";
import { DIAGNOSTICS_ON, type Manifest, type Stats, jsonFile, readDiagnosticsBody } from "../support/diagnostics";
import { type FakeCall, fakeDesktop, fakeDesktopScript } from "../support/fake-desktop";
import { FAKE_PROVIDER, fakeProvider } from "../support/phone";

// A call recorded for diagnosis, on the fake provider with real WebRTC media: in the desktop shell
// (the fake desktop global) it is handed over as one body; in a browser it becomes a tar download.

const browser = useBrowser();
const RECORDING = /^(outgoing|incoming)-\d+\.(webm|m4a|ogg)$/;

async function signedIn(options: { desktop?: string; init: string[]; theme?: "light" | "dark" }) {
  const { users } = await newWorkspace();
  const app = await browser.open({ desktop: options.desktop, init: options.init, theme: options.theme });
  await app.signIn(users.agent);
  const provider = fakeProvider(app.page);
  await provider.connected();
  await shown(app.page.getByText("Ready for calls"));
  return { app, page: app.page, provider };
}

// An answered call that lasts a few seconds, with a switch to the other microphone in its middle.
async function recordedCall(page: Page, provider: ReturnType<typeof fakeProvider>) {
  await page.getByLabel("Number to call").fill("+15551234567");
  await page.getByRole("button", { name: "Call", exact: true }).click();
  const stage = page.getByRole("region", { name: "Current call" });
  await shown(stage.getByText("Calling…"));
  await page.waitForFunction(() => (window as unknown as { __velmaraFakeProvider: { calls(): Array<{ state: string }> } }).__velmaraFakeProvider.calls().at(-1)?.state === "trying");
  await provider.answer();
  await shown(stage.getByText("Connected"));
  await page.waitForTimeout(2_000);
  const switched = await page.evaluate(() => {
    type Device = { deviceId: string; label: string };
    const audio = (window as unknown as {
      __velmaraTelephony: { audio: { getState(): { devices: { inputs: Device[] }; activeInput: Device | null }; setInput(d: Device): void } };
    }).__velmaraTelephony.audio;
    const { devices, activeInput } = audio.getState();
    const other = devices.inputs.find((device) => device.deviceId !== activeInput?.deviceId);
    if (other) audio.setInput(other);
    return other?.label ?? null;
  });
  expect(switched).not.toBeNull();
  await page.waitForTimeout(2_000);
  await stage.getByRole("button", { name: "Hang up" }).click();
  await gone(stage);
  return switched!;
}

function expectRecordedCall(names: string[], manifest: Manifest, stats: Stats, switchedTo: string) {
  expect(names.slice(0, -2).every((name) => RECORDING.test(name))).toBe(true);
  expect(names.slice(-2)).toEqual(["manifest.json", "stats.json"]);
  // The microphone switch ended the first outgoing segment and started the next number.
  expect(names.slice(0, -2).map((name) => name.replace(/\..*$/, ""))).toEqual(["outgoing-0", "incoming-1", "outgoing-2"]);
  expect(manifest.recordings.map((r) => r.file)).toEqual(names.slice(0, -2));
  expect(manifest).toMatchObject({ sessionCallOrdinal: 1, contextWarmAtStart: false, version: 1, errors: [] });
  // The product's version and the commit the front-end was built from.
  expect(manifest.appVersion).toMatch(/^\d+\.\d+\.\d+ \([0-9a-f]{12}\)$/);
  expect(manifest.callId).toMatch(/^telnyx-\d+$/);
  expect(Date.parse(manifest.endedAt)).toBeGreaterThan(Date.parse(manifest.startedAt));
  expect(Object.values(manifest.codecs).some((codec) => codec.mimeType === "audio/opus")).toBe(true);
  expect(manifest.recordings.every((r) => r.endedAt !== null && r.file.endsWith(r.mimeType.includes("mp4") ? ".m4a" : ".webm"))).toBe(true);
  const events = stats.events.map((event) => event.name);
  for (const name of ["peer-state", "media-state", "connected", "device-switch", "hangup"]) expect(events).toContain(name);
  expect(stats.events.find((event) => event.name === "device-switch")?.detail).toEqual({ input: switchedTo });
  expect(stats.events.at(-1)).toMatchObject({ name: "hangup", detail: { reason: "local" } });
  expect(stats.samples.length).toBeGreaterThanOrEqual(3);
  expect(stats.samples[0]!.reports.some((report) => report.type === "outbound-rtp")).toBe(true);
  expect(stats).toMatchObject({ droppedEvents: 0, droppedSamples: 0, droppedErrors: 0 });
}

async function screenshotSettings(app: AppPage, name: string) {
  await app.goto("/settings/call-audio");
  await shown(app.page.getByRole("switch", { name: "Capture call audio diagnostics" }));
  await app.expectAccessible();
  await app.screenshot(name);
}

describe("call diagnostics", () => {
  it("hands a recorded call to the desktop program as one body", async () => {
    const { app, page, provider } = await signedIn({
      desktop: fakeDesktopScript({ replies: { save_call_diagnostics: "/data/com.velmara.desktop/call-diagnostics/x" } }),
      init: [FAKE_PROVIDER, DIAGNOSTICS_ON],
      theme: "light",
    });
    const switchedTo = await recordedCall(page, provider);

    let saves: FakeCall[] = [];
    await expect.poll(async () => (saves = (await fakeDesktop(page).calls()).filter((c) => c.name === "save_call_diagnostics")).length, { timeout: 15_000 }).toBe(1);
    const { folder, files } = readDiagnosticsBody(Buffer.from(saves[0]!.raw!, "base64"));
    const manifest = jsonFile<Manifest>(files, "manifest.json");
    const stats = jsonFile<Stats>(files, "stats.json");
    expectRecordedCall(files.map((f) => f.name), manifest, stats, switchedTo);
    expect(folder).toBe(`${manifest.startedAt.replace(/[^A-Za-z0-9-]/g, "-")}-${manifest.callId}`);
    // Both sides were recorded: the far end's tone arrived through the playing remote sink.
    for (const file of files.filter((f) => RECORDING.test(f.name))) expect(file.bytes.length, file.name).toBeGreaterThan(2_000);
    expect(await page.locator("#call-diagnostics-download").count()).toBe(0);

    await screenshotSettings(app, "call-audio-diagnostics-light");
    expect(app.consoleErrors).toEqual([]);
  });

  it("offers the same files as a tar download in a browser, once switched on in Call audio", async () => {
    const debugOnly = `window.localStorage.setItem("velmara.web-app.debug", "1");`;
    const { app, page, provider } = await signedIn({ init: [FAKE_PROVIDER, debugOnly], theme: "dark" });
    await screenshotSettings(app, "call-audio-diagnostics-dark");
    const toggle = page.getByRole("switch", { name: "Capture call audio diagnostics" });
    expect(await toggle.isChecked()).toBe(false);
    await toggle.click();
    expect(await page.evaluate(() => window.localStorage.getItem("velmara.web-app.call-diagnostics.v1"))).toBe("true");
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Phone", exact: true }).click();

    await recordedCall(page, provider);
    const link = await shown(page.getByRole("link", { name: "Download call audio diagnostics" }), 15_000);
    expect(await link.getAttribute("aria-live")).toBe("polite");
    await app.screenshot("call-diagnostics-download-dark");
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    expect(download.suggestedFilename()).toMatch(/^\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z-telnyx-\d+\.tar$/);
    const folder = mkdtempSync(join(tmpdir(), "velmara-diagnostics-"));
    try {
      const path = join(folder, "bundle.tar");
      await download.saveAs(path);
      const listing = execFileSync("tar", ["-tvf", path], { encoding: "utf8" }).trim().split("\n").map((line) => line.split(/\s+/));
      expect(listing.every((columns) => columns[0] === "-rw-------")).toBe(true);
      const names = listing.map((columns) => columns.at(-1)!);
      execFileSync("tar", ["-xf", path, "-C", folder]);
      const read = (name: string) => JSON.parse(readFileSync(join(folder, name), "utf8"));
      expectRecordedCall(names, read("manifest.json") as Manifest, read("stats.json") as Stats, expect.any(String) as unknown as string);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
    expect(app.consoleErrors).toEqual([]);
  });
});
