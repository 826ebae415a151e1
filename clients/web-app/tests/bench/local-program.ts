import { type ChildProcess, execFile, spawn } from "node:child_process";
import { createWriteStream, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import type { SeededUser, SeededWorkspace } from "../../../../infra/dev-backend/src/store/seed";

// The desktop program as the local profile runs it, for the benchmarks under bench/: the
// development back-end on 127.0.0.1:3000 and :8000, the local telephone network (infra/local-phone:
// kamailio and an echoing baresip), and the program's test build serving a front-end folder. The
// program is driven through its step runner on standard input (no DevTools port unless asked for),
// so what is measured is the program as it runs for a person. Run inside a network namespace of
// its own and the headless desktop rig (the bench/ scripts do both).

const run = promisify(execFile);
export const REPO = fileURLToPath(new URL("../../../../", import.meta.url));
const WEB_APP = `${REPO}clients/web-app/`;
export const APP = "velmara-app://localhost";
export const SESSION_KEY = "velmara.web-app.auth-session.v1";

export function log(line: string): void {
  process.stderr.write(`${line}\n`);
}

export interface Backend {
  api: string;
  stop(): void;
}

export function startBackend(work: string): Promise<Backend> {
  const out = createWriteStream(`${work}/dev-backend.log`);
  const child = spawn(`${WEB_APP}node_modules/.bin/tsx`, [`${REPO}infra/dev-backend/src/server.ts`, "--test-mode", "--port", "3000", "--realtime-port", "8000"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  child.stderr?.pipe(out);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the development back-end did not start within 90 s")), 90_000);
    child.once("exit", (code) => reject(new Error(`the development back-end exited with ${code}`)));
    createInterface({ input: child.stdout as NodeJS.ReadableStream }).once("line", (line) => {
      clearTimeout(timer);
      resolve({ api: (JSON.parse(line) as { api: string }).api, stop: () => child.kill("SIGTERM") });
    });
  });
}

export async function control<T>(api: string, method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${api}${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`);
  return (await response.json()) as T;
}

// kamailio and the echoing far end, with a line password of this run.
export interface LocalPhone {
  secretRef: string;
  stop(): Promise<void>;
}

export async function startLocalPhone(work: string): Promise<LocalPhone> {
  const keyFile = `infra/.dev-keys/bench-${process.pid}.env`;
  const dir = `${work}/local-phone`;
  const stop = async () => {
    await run("bash", [`${REPO}infra/local-phone/stop.sh`, dir]).catch(() => undefined);
    rmSync(`${REPO}${keyFile}`, { force: true });
  };
  try {
    await run("bash", [`${REPO}infra/local-phone/start.sh`, dir], { env: { ...process.env, KEY_FILE: keyFile } });
  } catch (error) {
    await stop();
    throw error;
  }
  return { secretRef: `${keyFile}:VELMARA_LOCAL_SIP_PASSWORD`, stop };
}

// A fresh workspace whose line registers at the local kamailio.
export async function lineWorkspace(api: string, phone: LocalPhone, features: Record<string, unknown> = {}): Promise<SeededWorkspace> {
  const seeded = await control<SeededWorkspace>(api, "POST", "/__test/workspaces", { features });
  await control(api, "PUT", `/__test/workspaces/${seeded.workspace.id}/line-settings`, { secretRef: phone.secretRef });
  return seeded;
}

export async function sessionFor(api: string, user: Pick<SeededUser, "email" | "password">): Promise<string> {
  const response = await fetch(`${api}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  if (!response.ok) throw new Error(`sign-in of ${user.email}: ${response.status}`);
  return JSON.stringify(await response.json());
}

export interface ProgramOptions {
  probe: string;
  dist: string;
  work: string;
  // Extra Chromium switches (e.g. a DevTools port).
  switches?: string[];
  env?: NodeJS.ProcessEnv;
}

// The program's test build, its steps sent one at a time on standard input.
export class Program {
  private readonly waiters: Array<{ match: (line: string) => boolean; resolve: (line: string) => void }> = [];
  readonly lines: string[] = [];

  private constructor(readonly child: ChildProcess) {
    createInterface({ input: child.stdout as NodeJS.ReadableStream }).on("line", (line) => {
      this.lines.push(line);
      const at = this.waiters.findIndex((w) => w.match(line));
      if (at >= 0) this.waiters.splice(at, 1)[0]!.resolve(line);
    });
  }

  static async start(options: ProgramOptions, name: string): Promise<Program> {
    // Fresh folders for every start: a new profile, as on a first start.
    const home = `${options.work}/${name}`;
    rmSync(home, { recursive: true, force: true });
    for (const folder of ["data", "config", "cache", "state", "runtime"]) mkdirSync(`${home}/${folder}`, { recursive: true, mode: 0o700 });
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      XDG_DATA_HOME: `${home}/data`,
      XDG_CONFIG_HOME: `${home}/config`,
      XDG_CACHE_HOME: `${home}/cache`,
      XDG_STATE_HOME: `${home}/state`,
      XDG_RUNTIME_DIR: `${home}/runtime`,
      VELMARA_PROBE_STEPS: "-",
      VELMARA_PROBE_WEB_DIST: options.dist,
      VELMARA_PROBE_JS_LIMIT_MS: "180000",
      ...options.env,
    };
    if (options.switches?.length) env.VELMARA_PROBE_SWITCHES = options.switches.join(" ");
    else delete env.VELMARA_PROBE_SWITCHES;
    if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
    const child = spawn(options.probe, [], { env, stdio: ["pipe", "pipe", "pipe"] });
    child.stderr?.pipe(createWriteStream(`${home}/program.log`));
    const program = new Program(child);
    await program.send("wait-painted 60000", (line) => line.startsWith("probe: painted"), 90_000);
    return program;
  }

  get pid(): number {
    return this.child.pid!;
  }

  private wait(match: (line: string) => boolean, timeoutMs: number, what: string): Promise<string> {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the program did not answer ${what} within ${timeoutMs} ms`)), timeoutMs);
      const failed = (line: string) => line.startsWith("probe: failed");
      this.waiters.push({
        match: (line) => match(line) || failed(line),
        resolve: (line) => {
          clearTimeout(timer);
          if (failed(line) && !match(line)) reject(new Error(line));
          else resolve(line);
        },
      });
    });
  }

  send(step: string, done: (line: string) => boolean, timeoutMs = 60_000): Promise<string> {
    const answer = this.wait(done, timeoutMs, step.slice(0, 80));
    this.child.stdin?.write(`${step.replace(/\n/g, " ")}\n`);
    return answer;
  }

  // Runs the expression in the page (it may be a promise) and gives its value.
  async js<T = unknown>(expression: string, timeoutMs = 190_000): Promise<T> {
    const line = await this.send(`js-await ${expression}`, (l) => l.startsWith("probe: result "), timeoutMs);
    const reply = JSON.parse(line.slice("probe: result ".length)) as { ok?: T; error?: string };
    if ("error" in reply) throw new Error(`page: ${reply.error}`);
    return reply.ok as T;
  }

  // Runs a shell command beside the program (in its display); gives what it printed.
  async exec(command: string): Promise<string[]> {
    const from = this.lines.length;
    await this.send(`exec ${command}`, (l) => l.startsWith("probe: exec-rc "));
    return this.lines.slice(from).filter((l) => l.startsWith("probe: exec-out ")).map((l) => l.slice("probe: exec-out ".length));
  }

  // A key pressed on the keyboard of the program's display, as a person would (the window in front).
  async pressKey(key: string): Promise<void> {
    await this.exec(`xdotool search --name '^Velmara$' | head -n 1 | xargs -I{} xdotool windowactivate --sync {} key --clearmodifiers ${key}`);
  }

  async load(url: string): Promise<void> {
    await this.send(`load ${url}`, (l) => l.startsWith("probe: load-finished") || l.startsWith("probe: load-not-finished"));
  }

  async quit(): Promise<void> {
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin?.write("quit\n");
    await Promise.race([ended, new Promise((r) => setTimeout(r, 10_000))]);
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
  }
}

// Signed in as `user` with a stored session, on the Phone screen, the line ready.
export async function signedInAtPhone(program: Program, api: string, user: Pick<SeededUser, "email" | "password">): Promise<void> {
  const session = await sessionFor(api, user);
  await program.js(`(localStorage.setItem(${JSON.stringify(SESSION_KEY)}, ${JSON.stringify(session)}), true)`);
  await program.load(`${APP}/phone`);
  await program.js(waitForText("Ready for calls", 60_000));
}

// Page-side expressions -------------------------------------------------------------------------

// Resolves with the milliseconds it took for the text to show in the page.
export function waitForText(text: string, timeoutMs = 30_000, scope = "body"): string {
  return `new Promise(function (resolve, reject) { var t0 = performance.now();
    (function look() { var root = document.querySelector(${JSON.stringify(scope)});
      if (root && root.innerText.indexOf(${JSON.stringify(text)}) >= 0) resolve(Math.round(performance.now() - t0));
      else if (performance.now() - t0 > ${timeoutMs}) reject("no " + ${JSON.stringify(text)} + " within ${timeoutMs} ms");
      else setTimeout(look, 20); })(); })`;
}

// Follows the link to this address (as a click would) and waits for the screen it opens: a new
// heading in the main area (the open screen stays until the next one's code is in), no spinner.
export function openScreen(path: string, timeoutMs = 30_000): string {
  return `new Promise(function (resolve, reject) { var t0 = performance.now();
    var before = document.querySelector("main h1");
    var beforeText = before ? before.textContent : null;
    if (location.pathname === ${JSON.stringify(path)} && before) { resolve([before.textContent, 0]); return; }
    var link = document.querySelector('a[href="' + ${JSON.stringify(path)} + '"]');
    if (!link) { reject("no link to " + ${JSON.stringify(path)}); return; }
    link.click();
    (function look() { var h = document.querySelector("main h1");
      var moved = h && (h !== before || h.textContent !== beforeText || (location.pathname.indexOf(${JSON.stringify(path)}) === 0 && performance.now() - t0 > 3000));
      if (moved && !document.querySelector("main .ui-spinner")) resolve([h.textContent, Math.round(performance.now() - t0)]);
      else if (performance.now() - t0 > ${timeoutMs}) reject("the screen at " + ${JSON.stringify(path)} + " did not show");
      else setTimeout(look, 20); })(); })`;
}

// The program and every process under it, by PSS (kB) from /proc/<pid>/smaps_rollup.
export async function programPss(rootPid: number) {
  const { programPss: measure } = await import("../desktop-calls/rig-peers");
  return measure(rootPid);
}

// How busy the machine is while measuring: the load average and the other webview programs that
// share pages with ours (PSS splits shared pages among every process that maps them).
export async function machineLoad(): Promise<string> {
  const { stdout } = await run("cat", ["/proc/loadavg"]);
  const { stdout: ps } = await run("ps", ["-e", "-o", "comm="]);
  const webviews = ps.split("\n").filter((c) => c.startsWith("QtWebEngineProc")).length;
  return `load average ${stdout.split(" ").slice(0, 3).join(" ")}; ${webviews} webview helper processes running on the machine`;
}

export function writeFigures(path: string, lines: string[]): void {
  writeFileSync(path, `${lines.join("\n")}\n`);
}
