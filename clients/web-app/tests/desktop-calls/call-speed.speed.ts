import { mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "../desktop/cdp";
import { control } from "../desktop/program-page";
import {
  Baresip,
  newestBaresipRecording,
  programPid,
  programPss,
  rigEnv,
  routeNumberToBaresip,
  startSpeakerCapture,
  toneOnset,
} from "./rig-peers";

// Figures, not a test (bench/call_speed.sh): calls from the desktop program's native core to
// baresip in the call rig, timed from pressing Call to the INVITE at the far end, and from the far
// end answering to its tone on our speaker and our microphone's tone in its recording; and the
// program's memory (PSS) during a call. The times are taken in this process from baresip's control
// events and from when audio chunks arrive, so each carries some tens of milliseconds of slack.

const APP = "velmara-app://localhost";
const STAGE = "section[aria-label='Current call']";
const NUMBER = "+15550100100";
const CALLS = Number(process.env.VELMARA_CALL_SPEED_CALLS ?? "5");
const KEY_FILE = `infra/.dev-keys/call-speed-${process.pid}.env`;
const REPO = fileURLToPath(new URL("../../../../", import.meta.url));

let page: DesktopPage;
let baresip: Baresip;

function summary(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)]!;
  return `median ${median.toFixed(0)}, min ${sorted[0]!.toFixed(0)}, max ${sorted.at(-1)!.toFixed(0)}`;
}

beforeAll(async () => {
  page = await DesktopPage.open(inject("cdpUrl"), APP);
  baresip = await Baresip.connect();
  await routeNumberToBaresip(NUMBER);
});

afterAll(() => {
  rmSync(`${REPO}${KEY_FILE}`, { force: true });
  baresip?.close();
  page?.cdp.close();
});

describe("call speed in the desktop program's native core", () => {
  it("measures", async () => {
    const { workspace, users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    mkdirSync(`${REPO}infra/.dev-keys`, { recursive: true });
    writeFileSync(`${REPO}${KEY_FILE}`, `VELMARA_RIG_LINE_PASSWORD=${rigEnv("VELMARA_RIG_PASSWORD")}\n`, { mode: 0o600 });
    await control("PUT", `/__test/workspaces/${workspace.id}/line-settings`, {
      transport: "ws",
      wsProxyUrl: rigEnv("VELMARA_RIG_WS_URL"),
      domain: rigEnv("VELMARA_RIG_DOMAIN"),
      secretRef: `${KEY_FILE}:VELMARA_RIG_LINE_PASSWORD`,
      codecs: ["G722", "PCMU"],
    });
    await page.navigate(`${APP}/phone`);
    await page.waitFor(`window.__cdpFind("heading", "Sign in") || window.__cdpFind("button", "Sign out")`, "the sign-in page or the application");
    if (await page.evaluate<boolean>(`Boolean(window.__cdpFind("button", "Sign out"))`)) await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
    await page.fill("Email", users.agent.email);
    await page.fill("Password", users.agent.password);
    await page.click("button", "Sign in");
    await page.waitForElement("text", "Ready for calls", undefined, 30_000);

    const farTone = Number(rigEnv("VELMARA_RIG_BARESIP_TONE_HZ"));
    const ourTone = Number(process.env.VELMARA_MICROPHONE_TONE_HZ ?? "600");
    const records = rigEnv("VELMARA_RIG_BARESIP_RECORD_DIR");
    const ringing: number[] = [];
    const inbound: number[] = [];
    const outbound: number[] = [];
    const bothWays: number[] = [];
    const pss: number[] = [];
    const pid = await programPid();
    const idlePss = (await programPss(pid)).totalMiB;
    let lastBreakdown: Record<string, number> = {};

    for (let call = 0; call < CALLS; call += 1) {
      await page.fill("Number to call", NUMBER);
      const known = new Set(readdirSync(records));
      // baresip's recording of what it receives starts with the call's audio: note when it appears.
      let recordingAt = 0;
      const watch = setInterval(() => {
        if (!recordingAt && readdirSync(records).some((name) => name.endsWith("-dec.wav") && !known.has(name))) recordingAt = Date.now();
      }, 5);
      const speaker = startSpeakerCapture();
      const pressed = Date.now();
      await page.click("button", "Call");
      // baresip answers by itself, so it never rings: its first event of the call is the offer's arrival.
      const incoming = await baresip.waitEvent("CALL_REMOTE_SDP");
      // Its answer (the 200 with its SDP) goes out when it makes its local SDP; CALL_ESTABLISHED
      // waits for our ACK.
      const answered = await baresip.waitEvent("CALL_LOCAL_SDP");
      await baresip.waitEvent("CALL_ESTABLISHED");
      await page.waitForElement("text", "Connected", STAGE, 15_000);
      await new Promise((r) => setTimeout(r, 3000));
      const memory = await programPss(pid);
      pss.push(memory.totalMiB);
      lastBreakdown = memory.byProcess;
      const heard = await speaker.stop();
      await page.click("button", "Hang up", STAGE);
      await page.waitFor(`!document.querySelector(${JSON.stringify(STAGE)})`, "the call stage to go");
      await baresip.waitEvent("CALL_CLOSED");
      clearInterval(watch);

      const answeredAt = answered.receivedAt!;
      ringing.push(incoming.receivedAt! - pressed);
      const inAt = toneOnset(heard, farTone, heard.indexAt(answeredAt));
      const recording = newestBaresipRecording(pressed);
      const outAt = recording ? toneOnset(recording, ourTone) : -1;
      const inMs = inAt >= 0 ? heard.timeOf(inAt) - answeredAt : Number.NaN;
      const outMs = outAt >= 0 && recordingAt ? recordingAt + (outAt * 1000) / recording!.rate - answeredAt : Number.NaN;
      inbound.push(inMs);
      outbound.push(outMs);
      bothWays.push(Math.max(inMs, outMs));
      console.log(`call ${call + 1}: INVITE at the far end ${ringing.at(-1)} ms after Call; after the answer, its tone on our speaker at ${inMs.toFixed(0)} ms, ours in its recording at ${outMs.toFixed(0)} ms; program PSS ${pss.at(-1)!.toFixed(0)} MiB`);
    }

    const lines = [
      `Qt host, native core, ${CALLS} calls to baresip through kamailio (ws) in the call rig:`,
      `  Call pressed -> INVITE at the far end (ms):   ${summary(ringing)}`,
      `  far end answered -> its audio on our speaker: ${summary(inbound)}`,
      `  far end answered -> our audio at the far end: ${summary(outbound)}`,
      `  far end answered -> audio both ways (ms):    ${summary(bothWays)}   goal: within 1500 ms${bothWays.every((v) => v <= 1500) ? " (met)" : " (NOT met)"}`,
      `  program PSS during a call (MiB):             ${summary(pss)}   goal: under 300 MiB${pss.every((v) => v < 300) ? " (met)" : " (NOT met)"}; signed in, no call: ${idlePss.toFixed(0)} MiB`,
      `    by process during the last call (MiB): ${Object.entries(lastBreakdown).map(([kind, mib]) => `${kind} ${mib.toFixed(0)}`).join(", ")}`,
    ];
    console.log(lines.join("\n"));
    writeFileSync(`${inject("workFolder")}/call-speed.txt`, `${lines.join("\n")}\n`);
  });
});
