import { type ChildProcess, spawn } from "node:child_process";
import { createWriteStream, mkdirSync } from "node:fs";
import { resolve } from "node:path";

// The desktop program's test build as a process the tests start: its environment, its DevTools
// port, and a program of a test's own (own folders, own instance socket) that the test may kill and
// start again.

/** The program's environment for the tests: its front-end build and its DevTools port. */
export function programEnvironment(dist: string, devtoolsPort: number, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    ...extra,
    VELMARA_PROBE_WEB_DIST: dist,
    // The rig has no sound card: calls take Chromium's fake microphone.
    VELMARA_PROBE_SWITCHES: `--remote-debugging-port=${devtoolsPort} --use-fake-device-for-media-stream --use-fake-ui-for-media-stream`,
    VELMARA_LOG: "info,desktop_app_lib::page=debug",
  };
  delete env.VELMARA_PROBE_STEPS;
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = "1";
  return env;
}

/** The DevTools address once the program shows its page. */
export async function waitForDevTools(program: ChildProcess, port: number): Promise<string> {
  const url = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 600; i++) {
    if (program.exitCode !== null || program.signalCode !== null) throw new Error(`the desktop program exited with ${program.exitCode ?? program.signalCode}`);
    try {
      const reply = await fetch(`${url}/json/list`);
      const targets = (await reply.json()) as { type: string; url: string }[];
      if (targets.some((t) => t.type === "page" && t.url.startsWith("velmara-app://"))) return url;
    } catch {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the desktop program's DevTools port did not answer within 60 s");
}

export interface OwnProgram {
  devtools: string;
  pid: number;
  /** Settles when the program has ended, with its exit code or the signal that ended it. */
  exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  /** Ends the program with the signal and waits until it is gone. */
  kill(signal: NodeJS.Signals): Promise<void>;
}

export interface OwnProgramOptions {
  probe: string;
  dist: string;
  /** Its home: the XDG data, config, state, cache and runtime folders below it. */
  home: string;
  devtoolsPort: number;
  log: string;
  /** A command the program runs under (its last argument is followed by the program's path). */
  wrapper?: string[];
}

/** The folders of a program of the test's own. */
export function ownFolders(home: string): Record<"XDG_DATA_HOME" | "XDG_CONFIG_HOME" | "XDG_STATE_HOME" | "XDG_CACHE_HOME" | "XDG_RUNTIME_DIR", string> {
  return {
    XDG_DATA_HOME: `${home}/data`,
    XDG_CONFIG_HOME: `${home}/config`,
    XDG_STATE_HOME: `${home}/state`,
    XDG_CACHE_HOME: `${home}/cache`,
    XDG_RUNTIME_DIR: `${home}/runtime`,
  };
}

export async function startOwnProgram(options: OwnProgramOptions): Promise<OwnProgram> {
  // The program ignores relative XDG folders.
  const folders = ownFolders(resolve(options.home));
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true, mode: 0o700 });
  const env = programEnvironment(options.dist, options.devtoolsPort, folders);
  const command = [...(options.wrapper ?? []), options.probe];
  const child = spawn(command[0]!, command.slice(1), { env, stdio: ["ignore", "pipe", "pipe"] });
  const output = createWriteStream(options.log, { flags: "a" });
  child.stdout?.pipe(output);
  child.stderr?.pipe(output);
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((resolve) =>
    child.once("exit", (code, signal) => resolve({ code, signal })),
  );
  let devtools: string;
  try {
    devtools = await waitForDevTools(child, options.devtoolsPort);
  } catch (error) {
    child.kill("SIGKILL");
    throw error;
  }
  return {
    devtools,
    pid: child.pid!,
    exited,
    async kill(signal) {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      await exited;
      // Its web engine's helpers go with it; give them a moment to let go of the profile.
      await new Promise((r) => setTimeout(r, 500));
    },
  };
}
