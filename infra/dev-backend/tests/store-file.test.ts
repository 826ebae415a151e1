// @vitest-environment node
// The development back-end started from a data file: a restart, even after a kill, keeps what the
// running one had (sessions, the workspace's changes, subscription tokens), as a real service does.
import { type ChildProcess, spawn } from "node:child_process";
import { existsSync, lstatSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DEMO_PASSWORD, seedDemoWorkspace } from "../src/store/seed";
import { Store } from "../src/store/store";
import { StoreFile } from "../src/store/store-file";

// The temporary file's random part, made known to a test that plants a link under that very name.
const random = vi.hoisted(() => ({ fixed: null as Buffer | null }));
vi.mock("node:crypto", async (importOriginal) => {
  const actual = await importOriginal<typeof import("node:crypto")>();
  return { ...actual, randomBytes: (size: number) => random.fixed ?? actual.randomBytes(size) };
});

// Node itself with tsx's loader (the tsx command would run the server in a child of its own, which a
// kill of tsx would not reach).
const TSX_LOADER = fileURLToPath(new URL("../../../clients/web-app/node_modules/tsx/dist/loader.mjs", import.meta.url));
const SERVER = fileURLToPath(new URL("../src/server.ts", import.meta.url));

let running: ChildProcess | null = null;
const folder = mkdtempSync(`${tmpdir()}/velmara-dev-backend-`);

afterEach(() => {
  running?.kill("SIGKILL");
  running = null;
});

async function start(dataFile: string): Promise<string> {
  const child = spawn(process.execPath, ["--import", pathToFileURL(TSX_LOADER).href, SERVER, "--port", "0", "--realtime-port", "0", "--provider-wire-port", "0", "--data-file", dataFile], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  running = child;
  const line = await new Promise<string>((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`the back-end exited with ${code}`)));
    createInterface({ input: child.stdout! }).once("line", resolve);
  });
  return (JSON.parse(line) as { api: string }).api;
}

async function stop(signal: NodeJS.Signals): Promise<void> {
  const child = running!;
  running = null;
  const gone = new Promise((resolve) => child.once("exit", resolve));
  child.kill(signal);
  await gone;
}

async function json<T>(api: string, method: string, path: string, body?: unknown, token?: string): Promise<{ status: number; body: T }> {
  const reply = await fetch(`${api}${path}`, {
    method,
    headers: { ...(body === undefined ? {} : { "content-type": "application/json" }), ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, body: (text ? JSON.parse(text) : null) as T };
}

describe("the development back-end's data file", () => {
  it("keeps the sessions and the changes of a back-end that was killed, and nobody is signed out", async () => {
    const dataFile = `${folder}/data.bin`;
    let api = await start(dataFile);
    const { body: session } = await json<{ accessToken: string; refreshToken: string }>(api, "POST", "/auth/login", {
      email: "agent@demo.velmara.test",
      password: DEMO_PASSWORD,
    });
    const { body: list } = await json<{ items: Array<{ id: string }> }>(api, "GET", "/v1/contacts?q=priya", undefined, session.accessToken);
    const priya = list.items[0]!.id;
    expect((await json(api, "PATCH", `/v1/contacts/${priya}`, { name: "Priya Patel-Okafor" }, session.accessToken)).status).toBe(200);
    // A moment for the save after the change; then the process is killed without any goodbye.
    await new Promise((resolve) => setTimeout(resolve, 1_000));
    await stop("SIGKILL");
    expect(statSync(dataFile).mode & 0o777).toBe(0o600);

    api = await start(dataFile);
    const again = await json<{ contact: { name: string } }>(api, "GET", `/v1/contacts/${priya}`, undefined, session.accessToken);
    expect(again).toMatchObject({ status: 200, body: { contact: { name: "Priya Patel-Okafor" } } });
    expect((await json(api, "POST", "/auth/refresh", { refreshToken: session.refreshToken })).status).toBe(200);
    await stop("SIGTERM");
    rmSync(folder, { recursive: true, force: true });
  }, 60_000);
});

describe("saving the data file in a folder another user can write to", () => {
  const seeded = () => {
    const store = new Store();
    seedDemoWorkspace(store);
    return store;
  };
  // What another user planted: links beside the data file, to a file of ours they want overwritten.
  const plant = (at: string) => {
    const victim = `${at}/victim.txt`;
    writeFileSync(victim, "mine\n");
    return victim;
  };

  it("writes through no link, whether at the old temporary name or at the data file itself", () => {
    const at = mkdtempSync(`${tmpdir()}/velmara-store-links-`);
    const victim = plant(at);
    const dataFile = `${at}/data.bin`;
    // The name the temporary file had before: the path and the process id.
    symlinkSync(victim, `${dataFile}.${process.pid}.new`);
    symlinkSync(victim, dataFile);
    const warnings: string[] = [];
    new StoreFile(dataFile, seeded(), (text) => warnings.push(text)).saveNow();
    expect(warnings).toEqual([]);
    expect(readFileSync(victim, "utf8")).toBe("mine\n");
    expect(lstatSync(dataFile).isFile()).toBe(true);
    expect(statSync(dataFile).mode & 0o777).toBe(0o600);
    const restored = new Store();
    expect(new StoreFile(dataFile, restored).load()).toBe(true);
    expect(restored.users.size).toBeGreaterThan(0);
    // Nothing of the save is left beside it.
    expect(readdirSync(at).sort()).toEqual(["data.bin", "data.bin." + process.pid + ".new", "victim.txt"]);
    rmSync(at, { recursive: true, force: true });
  });

  it("refuses a temporary name that already exists instead of writing through it", () => {
    const at = mkdtempSync(`${tmpdir()}/velmara-store-taken-`);
    const victim = plant(at);
    const dataFile = `${at}/data.bin`;
    random.fixed = Buffer.alloc(12, 0xab);
    try {
      const guessed = `${dataFile}.${"ab".repeat(12)}.new`;
      symlinkSync(victim, guessed);
      const warnings: string[] = [];
      new StoreFile(dataFile, seeded(), (text) => warnings.push(text)).saveNow();
      expect(warnings).toEqual([expect.stringMatching(/^\[dev-backend\] could not save the data to .*: EEXIST/)]);
      expect(readFileSync(victim, "utf8")).toBe("mine\n");
      expect(existsSync(dataFile)).toBe(false);
      expect(lstatSync(guessed).isSymbolicLink()).toBe(true);
    } finally {
      random.fixed = null;
      rmSync(at, { recursive: true, force: true });
    }
  });
});
