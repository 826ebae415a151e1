import { mkdirSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, inject, it } from "vitest";
import type { SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";
import { DesktopPage } from "./cdp";
import { APP, NAV, SESSION_KEY, control, eventually } from "./program-page";
import { type OwnProgram, ownFolders, startOwnProgram } from "./program-process";

// The session across a kill: a program of the test's own (own folders and instance socket,
// DevTools port 9334), killed a moment after it refreshed its session at start.

const PORT = 9334;
const EXPIRED = "Your session expired";

let program: OwnProgram | undefined;
let page: DesktopPage | undefined;

afterEach(async () => {
  page?.cdp.close();
  page = undefined;
  await program?.kill("SIGKILL");
  program = undefined;
});

async function start(folder: string): Promise<DesktopPage> {
  program = await startOwnProgram({ probe: inject("probePath"), dist: inject("webDist"), home: folder, devtoolsPort: PORT, log: `${folder}/program.log` });
  page = await DesktopPage.open(program.devtools, APP);
  return page;
}

async function killed(): Promise<void> {
  page?.cdp.close();
  page = undefined;
  await program!.kill("SIGKILL");
  program = undefined;
}

// The application with what its session read (the rail fills in once the workspace's features have
// come), not the sign-in screen; the line itself has no registrar to reach here.
async function signedIn(p: DesktopPage): Promise<void> {
  await p.waitFor(
    `Boolean(window.__cdpFind("link", "Contacts", ${JSON.stringify(NAV)})) || Boolean(window.__cdpFind("heading", "Sign in"))`,
    "the application or the sign-in screen",
    20_000,
  );
  expect(await p.evaluate<boolean>(`Boolean(window.__cdpFind("heading", "Sign in"))`), "the sign-in screen").toBe(false);
}

interface Recorded {
  at: number;
  method: string;
  path: string;
  status: number;
}

async function refreshesSince(since: number): Promise<Recorded[]> {
  const { requests } = await control<{ requests: Recorded[] }>("GET", `/__test/requests?path=/auth/refresh&since=${since}`);
  return requests.filter((r) => r.method === "POST");
}

// Whether the back-end answered one of the user's requests to the path since then.
async function answered(userId: string, path: string, since: number): Promise<boolean> {
  const { requests } = await control<{ requests: Recorded[] }>("GET", `/__test/requests?userId=${userId}&path=${path}&since=${since}`);
  return requests.some((r) => r.status === 200);
}

// Every file below `folder`.
function filesBelow(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = `${folder}/${name}`;
    return statSync(path).isDirectory() ? filesBelow(path) : [path];
  });
}

describe("the session across a kill", () => {
  it("stays signed in when the program is killed a second after it refreshed the session at start", async () => {
    const { users } = await control<SeededWorkspace>("POST", "/__test/workspaces", {});
    const folder = resolve(`${inject("workFolder")}/own-program/session-kept`);
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });

    let p = await start(folder);
    await p.navigate(`${APP}/phone`);
    await p.fill("Email", users.agent.email);
    await p.fill("Password", users.agent.password);
    await p.click("button", "Sign in");
    await p.waitForElement("link", "Contacts", NAV, 20_000);
    // Closed as a person closes it: everything of the sign-in is on disk.
    await program!.kill("SIGTERM");
    page?.cdp.close();
    page = undefined;
    program = undefined;

    // Away long enough for the access token to expire: the start refreshes the session.
    await control("POST", `/__test/users/${users.agent.id}/expire-access`);
    let refreshToken = "";
    for (let round = 1; round <= 2; round += 1) {
      const startedAt = Date.now();
      p = await start(folder);
      const refresh = await eventually(async () => (await refreshesSince(startedAt)).find((r) => r.status === 200) ?? false, `round ${round}: the refresh at start`);
      await new Promise((r) => setTimeout(r, Math.max(0, refresh.at + 1_000 - Date.now())));
      await killed();

      // The next start is signed in, with the refreshed session (the old refresh token is spent).
      const again = Date.now();
      p = await start(folder);
      await signedIn(p);
      await eventually(async () => (await answered(users.agent.id, "/provisioning/seats", again)) || false, `round ${round}: the line's seat read`);
      expect(await p.evaluate<boolean>(`Boolean(window.__cdpFind("text", ${JSON.stringify(EXPIRED)}))`)).toBe(false);
      refreshToken = JSON.parse(await p.evaluate<string>(`localStorage.getItem(${JSON.stringify(SESSION_KEY)})`)).refreshToken as string;
      expect((await refreshesSince(again)).filter((r) => r.status !== 200)).toEqual([]);
      await killed();
      await control("POST", `/__test/users/${users.agent.id}/expire-access`);
    }

    // The refresh token is a secret: the program's data (the web engine's profile, where the
    // durable store keeps the session) is its user's alone, and no log holds the token.
    const data = `${ownFolders(folder).XDG_DATA_HOME}/Velmara`;
    for (const path of [data, `${data}/QtWebEngine/webview`]) expect(statSync(path).mode & 0o077, path).toBe(0);
    const logs = [`${folder}/program.log`, ...filesBelow(ownFolders(folder).XDG_STATE_HOME)];
    for (const log of logs) expect(readFileSync(log, "utf8").includes(refreshToken), log).toBe(false);
  });
});
