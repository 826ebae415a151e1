import { type ChildProcess, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import type { TestProject } from "vitest/node";
import { CHROMIUM_ARGS, CHROMIUM_PATH, mediaArgs } from "./chromium";
import { writeToneFile } from "./tone-file";

const webApp = fileURLToPath(new URL("../../../", import.meta.url));
const repo = fileURLToPath(new URL("../../../../../", import.meta.url));

declare module "vitest" {
  export interface ProvidedContext {
    chromiumEndpoint: string;
    appUrl: string;
    apiUrl: string;
    realtimeUrl: string | null;
    providerWireUrl: string | null;
  }
}

interface Ready {
  api: string;
  app: string;
  services: Record<string, string>;
}

// Starts the development back-end in test mode (API on 127.0.0.1:3000, the real-time service on
// 8000: the origins the front-end was built with) with the built front-end on a free port.
function startBackend(dist: string): Promise<{ child: ChildProcess; ready: Ready }> {
  const child = spawn(
    `${webApp}node_modules/.bin/tsx`,
    [`${repo}infra/dev-backend/src/server.ts`, "--test-mode", "--port", "3000", "--realtime-port", "8000", "--app", dist, "--app-port", "0"],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the development back-end did not start within 90 s")), 90_000);
    child.once("exit", (code) => reject(new Error(`the development back-end exited with ${code} (is port 3000 or 8000 taken?)`)));
    createInterface({ input: child.stdout as NodeJS.ReadableStream }).once("line", (line) => {
      clearTimeout(timer);
      resolve({ child, ready: JSON.parse(line) as Ready });
    });
  });
}

export default async function setup(project: TestProject) {
  const dist = process.env.VELMARA_BROWSER_DIST ?? `${repo}build/web-app-local`;
  if (!existsSync(`${dist}/index.html`)) throw new Error(`no built front-end in ${dist}: run tests/browser/run.sh`);
  const { child, ready } = await startBackend(dist);
  const microphone = writeToneFile(`${repo}build/browser-tests/microphone-tone.wav`);
  const browser = await chromium.launchServer({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: [...CHROMIUM_ARGS, ...mediaArgs(microphone)],
  });
  project.provide("chromiumEndpoint", browser.wsEndpoint());
  project.provide("appUrl", ready.app);
  project.provide("apiUrl", ready.api);
  project.provide("realtimeUrl", ready.services.realtime ?? null);
  project.provide("providerWireUrl", ready.services["provider-wire"] ?? null);
  return async () => {
    await browser.close();
    child.kill("SIGTERM");
  };
}
