import { execFile } from "node:child_process";
import { rmSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "../desktop/cdp";
import { control } from "../desktop/program-page";
import { rigEnv, speakerHears } from "./rig-peers";

// The local profile's telephone network (infra/local-phone, as scripts/run.sh starts it) on
// this namespace's own loopback: a user signs in with the back-end's default line settings, the line
// registers, a call to the test number comes back as an echo of the microphone, the second test
// number rings until hung up, and a number nobody has is refused at once.

const run = promisify(execFile);
const APP = "velmara-app://localhost";
const STAGE = "section[aria-label='Current call']";
const REPO = fileURLToPath(new URL("../../../../", import.meta.url));
const KEY_FILE = `infra/.dev-keys/local-phone-test-${process.pid}.env`;

let page: DesktopPage;
let phoneDir: string;

beforeAll(async () => {
  phoneDir = `${rigEnv("VELMARA_RIG_DIR")}/local-phone`;
  await run("bash", [`${REPO}infra/local-phone/start.sh`, phoneDir], { env: { ...process.env, KEY_FILE } });
  page = await DesktopPage.open(inject("cdpUrl"), APP);
});

afterAll(async () => {
  page?.cdp.close();
  if (phoneDir) await run("bash", [`${REPO}infra/local-phone/stop.sh`, phoneDir]).catch(() => undefined);
  rmSync(`${REPO}${KEY_FILE}`, { force: true });
});

describe("the local profile's telephone network", () => {
  it("registers a seat's line at the local kamailio, and the test number answers with an echo", async () => {
    const { workspace, users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    // Only the password's place differs from the back-end's defaults (the local profile's).
    await control("PUT", `/__test/workspaces/${workspace.id}/line-settings`, { secretRef: `${KEY_FILE}:VELMARA_LOCAL_SIP_PASSWORD` });

    await page.navigate(`${APP}/phone`);
    // Signed out, or signed in by an earlier test: sign out first.
    await page.waitFor(`window.__cdpFind("heading", "Sign in") || window.__cdpFind("button", "Sign out")`, "the sign-in page or the application");
    if (await page.evaluate<boolean>(`Boolean(window.__cdpFind("button", "Sign out"))`)) await page.click("button", "Sign out");
    await page.waitForElement("heading", "Sign in");
    await page.fill("Email", users.agent.email);
    await page.fill("Password", users.agent.password);
    await page.click("button", "Sign in");
    await page.waitForElement("text", "Ready for calls", undefined, 30_000);

    await page.fill("Number to call", "(555) 010-0100");
    await page.click("button", "Call");
    await page.waitForElement("text", "Connected", STAGE, 20_000);
    const speaker = await speakerHears(Number(process.env.VELMARA_MICROPHONE_TONE_HZ ?? "600"));
    expect(speaker.heard.ok, speaker.heard.text).toBe(true);
    await page.click("button", "Hang up", STAGE);
    await page.waitFor(`!document.querySelector(${JSON.stringify(STAGE)})`, "the call stage to go");

    // The number that rings and never answers, hung up while it rings; and a number nobody has.
    await page.fill("Number to call", "(555) 010-0101");
    await page.click("button", "Call");
    await page.waitForElement("text", "Ringing…", STAGE, 20_000);
    await page.click("button", "Hang up", STAGE);
    await page.waitFor(`!document.querySelector(${JSON.stringify(STAGE)})`, "the call stage to go");
    await page.fill("Number to call", "(555) 010-0199");
    await page.click("button", "Call");
    await page.waitForElement("text", "Number not found", undefined, 5_000);
    expect(page.problems.filter((p) => !p.startsWith("console warning"))).toEqual([]);
  });
});
