import { type ChildProcess, spawn } from "node:child_process";
import { createWriteStream, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";
import { programEnvironment, waitForDevTools } from "./program-process";

const webApp = fileURLToPath(new URL("../../", import.meta.url));
const repo = fileURLToPath(new URL("../../../../", import.meta.url));

declare module "vitest" {
  export interface ProvidedContext {
    cdpUrl: string;
    apiUrl: string;
    workFolder: string;
    // The program's test build and the front-end it serves, for tests that start one of their own.
    probePath: string;
    webDist: string;
    // Where the test browser of Google sign-in reads its plan; null without that browser.
    googlePlan: string | null;
  }
}

// The sign-in tests' stand-in for the desktop's default browser: it follows the loopback redirect
// with Debian's chromium as a person's browser would after Google's consent page.
const SIGN_IN_BROWSER = `${repo}clients/desktop-app/google_auth/tests/system_browser.py`;

// XDG folders in which the test browser handles http and https, and its settings.
function googleBrowserEnvironment(work: string): NodeJS.ProcessEnv {
  const config = `${work}/xdg-config`;
  const data = `${work}/xdg-data`;
  const signin = `${work}/google-browser`;
  mkdirSync(`${data}/applications`, { recursive: true });
  mkdirSync(config, { recursive: true });
  mkdirSync(signin, { recursive: true });
  writeFileSync(`${config}/mimeapps.list`,
    "[Default Applications]\nx-scheme-handler/https=velmara-test-browser.desktop\nx-scheme-handler/http=velmara-test-browser.desktop\n");
  writeFileSync(`${data}/applications/velmara-test-browser.desktop`,
    `[Desktop Entry]\nType=Application\nName=Velmara test browser\nNoDisplay=true\nExec=${SIGN_IN_BROWSER} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`);
  writeFileSync(`${signin}/plan.json`, "[]");
  return {
    XDG_CONFIG_DIRS: config,
    XDG_DATA_DIRS: `${data}:/usr/local/share:/usr/share`,
    BROWSER: SIGN_IN_BROWSER,
    SIGNIN_WORK: signin,
    SIGNIN_PLAN: `${signin}/plan.json`,
    GOOGLE_OAUTH_DESKTOP_CLIENT_ID: "123456789012-velmaratest.apps.googleusercontent.com",
  };
}

// The test build's DevTools port, on loopback only (the test runs in a network namespace of its own).
const DEVTOOLS_PORT = Number(process.env.VELMARA_DEVTOOLS_PORT ?? "9333");

function startBackend(work: string): Promise<{ child: ChildProcess; api: string }> {
  const log = createWriteStream(`${work}/dev-backend.log`);
  const child = spawn(`${webApp}node_modules/.bin/tsx`, [`${repo}infra/dev-backend/src/server.ts`, "--test-mode", "--port", "3000", "--realtime-port", "8000"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr?.pipe(log);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the development back-end did not start within 90 s")), 90_000);
    child.once("exit", (code) => reject(new Error(`the development back-end exited with ${code} (is port 3000 or 8000 taken?)`)));
    createInterface({ input: child.stdout as NodeJS.ReadableStream }).once("line", (line) => {
      clearTimeout(timer);
      resolve({ child, api: (JSON.parse(line) as { api: string }).api });
    });
  });
}

export default async function setup(project: TestProject) {
  const probePath = process.env.VELMARA_PROBE;
  if (!probePath || !existsSync(probePath)) throw new Error("VELMARA_PROBE must name the desktop program's test build");
  const dist = process.env.VELMARA_BROWSER_DIST ?? `${repo}build/web-app-local`;
  const work = process.env.VELMARA_DESKTOP_TEST_WORK ?? `${repo}build/desktop-web-tests`;
  mkdirSync(work, { recursive: true });

  const backend = await startBackend(work);
  const google = existsSync(SIGN_IN_BROWSER) ? googleBrowserEnvironment(work) : null;
  const env = programEnvironment(dist, DEVTOOLS_PORT, google ?? {});
  const probe = spawn(probePath, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const output = createWriteStream(`${work}/desktop-program.log`);
  probe.stdout?.pipe(output);
  probe.stderr?.pipe(output);

  let cdpUrl: string;
  try {
    cdpUrl = await waitForDevTools(probe, DEVTOOLS_PORT);
  } catch (error) {
    probe.kill("SIGKILL");
    backend.child.kill("SIGTERM");
    throw error;
  }
  project.provide("cdpUrl", cdpUrl);
  project.provide("apiUrl", backend.api);
  project.provide("workFolder", work);
  project.provide("probePath", probePath);
  project.provide("webDist", dist);
  project.provide("googlePlan", google?.SIGNIN_PLAN ?? null);
  return async () => {
    probe.kill("SIGTERM");
    await new Promise((r) => setTimeout(r, 500));
    if (probe.exitCode === null) probe.kill("SIGKILL");
    backend.child.kill("SIGTERM");
  };
}
