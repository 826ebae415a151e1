import { describe, expect, it, vi } from "vitest";
import { DesktopUpdater, type UpdateLabel, type UpdaterDeps, UpdateLabelTimer, type UpdaterState, updateLabelText } from "./desktop-updater";

type U = { version: string; rid: number };

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function deps(overrides: Partial<UpdaterDeps<U>> = {}) {
  const calls: string[] = [];
  const d: UpdaterDeps<U> = {
    check: vi.fn(async () => null),
    download: vi.fn(async (_u, onEvent) => {
      calls.push("download");
      for (let i = 0; i < 150; i++) onEvent({ event: "Progress" });
      onEvent({ event: "Finished" });
      return 7;
    }),
    prepareForExit: vi.fn(async () => void calls.push("prepare")),
    install: vi.fn(async () => void calls.push("install")),
    restart: vi.fn(async () => void calls.push("restart")),
    currentVersion: vi.fn(async () => "0.34.0"),
    now: () => 1000,
    ...overrides,
  };
  return { d, calls };
}

describe("DesktopUpdater", () => {
  it("asks without caches and a 30 s limit, and offers what it finds", async () => {
    const { d } = deps({ check: vi.fn(async () => ({ version: "0.35.0", rid: 3 })) });
    const updater = new DesktopUpdater(d);
    await updater.check();
    expect(d.check).toHaveBeenCalledWith([["Cache-Control", "no-cache"], ["Pragma", "no-cache"]], 30000);
    expect(updater.getState()).toMatchObject({ status: "available", offeredVersion: "0.35.0", lastCheckedAt: 1000 });
  });

  it.each([
    ["nothing new", async () => null, { status: "latest", error: null }],
    ["a failure", async () => Promise.reject("network down"), { status: "error", error: "network down" }],
  ])("records %s and the time of the check", async (_name, check, expected) => {
    const { d } = deps({ check: vi.fn(check) });
    const updater = new DesktopUpdater(d);
    await updater.check();
    expect(updater.getState()).toMatchObject({ ...expected, lastCheckedAt: 1000 });
  });

  it("does not check while a check runs or while an update is available", async () => {
    const pending = deferred<U | null>();
    const { d } = deps({ check: vi.fn(() => pending.promise) });
    const updater = new DesktopUpdater(d);
    const first = updater.check();
    await updater.check();
    pending.resolve({ version: "0.35.0", rid: 1 });
    await first;
    await updater.check();
    expect(d.check).toHaveBeenCalledTimes(1);
  });

  it("applies in order: download with progress, prepare to exit, install, restart", async () => {
    const { d, calls } = deps({ check: vi.fn(async () => ({ version: "0.35.0", rid: 3 })) });
    const updater = new DesktopUpdater(d);
    const seen: number[] = [];
    updater.subscribe(() => seen.push(updater.getState().progress));
    await updater.check();
    await updater.apply();
    expect(calls).toEqual(["download", "prepare", "install", "restart"]);
    expect(d.install).toHaveBeenCalledWith({ version: "0.35.0", rid: 3 }, 7);
    expect(Math.max(...seen.slice(0, -1).filter((p) => p < 100))).toBe(99);
    expect(updater.getState().progress).toBe(100);
  });

  it("fails the attempt when the shell cannot prepare to exit", async () => {
    const { d, calls } = deps({
      check: vi.fn(async () => ({ version: "0.35.0", rid: 3 })),
      prepareForExit: vi.fn(async () => Promise.reject("tray busy")),
    });
    const updater = new DesktopUpdater(d);
    await updater.check();
    await updater.apply();
    expect(calls).toEqual(["download"]);
    expect(updater.getState()).toMatchObject({ status: "error", error: "tray busy" });
  });

  it("does nothing to apply without an update", async () => {
    const { d } = deps();
    await new DesktopUpdater(d).apply();
    expect(d.download).not.toHaveBeenCalled();
  });

  it("reads the version once and ignores its failure", async () => {
    const { d } = deps({ currentVersion: vi.fn(async () => Promise.reject("nope")) });
    const updater = new DesktopUpdater(d);
    await updater.readVersion();
    expect(updater.getState().currentVersion).toBeNull();
  });

  it.each([
    ["a version", "0.34.0", "0.34.0"],
    ["a version with blanks", " 0.34.0 ", "0.34.0"],
    ["null", null, null],
    ["an empty text", "", null],
    ["a number", 34, null],
  ])("keeps %s as the version only when it is text", async (_name, answer, expected) => {
    const { d } = deps({ currentVersion: vi.fn(async () => answer as string) });
    const updater = new DesktopUpdater(d);
    await updater.readVersion();
    expect(updater.getState().currentVersion).toBe(expected);
  });

  it.each([
    ["download", { download: vi.fn(async () => Promise.reject("update download failed: Connection refused")) }],
    ["prepare", { prepareForExit: vi.fn(async () => Promise.reject("tray busy")) }],
    ["install", { install: vi.fn(async () => Promise.reject("cannot install the update: cannot swap the new program in: Permission denied")) }],
    ["restart", { restart: vi.fn(async () => Promise.reject("process restart failed")) }],
  ] as const)("records the step that failed (%s), with the shell's text for the log", async (step, failing) => {
    const warn = vi.fn();
    const { d } = deps({ check: vi.fn(async () => ({ version: "0.35.0", rid: 3 })), warn, ...failing });
    const updater = new DesktopUpdater(d);
    await updater.check();
    await updater.apply();
    const { error } = updater.getState();
    expect(updater.getState()).toMatchObject({ status: "error", errorStep: step });
    expect(warn).toHaveBeenCalledWith(`[updates] ${step} failed: ${error}`);
  });

  it("logs nothing when the build has no updates", async () => {
    const warn = vi.fn();
    const { d } = deps({ check: vi.fn(async () => Promise.reject("updates are not available in this build")), warn });
    const updater = new DesktopUpdater(d);
    await updater.check();
    expect(updater.getState()).toMatchObject({ status: "error", errorStep: "check" });
    expect(warn).not.toHaveBeenCalled();
  });

  it("after an installed update failed to restart, tries the restart again and checks no more", async () => {
    const restart = vi.fn().mockRejectedValueOnce("no restart").mockResolvedValueOnce(undefined);
    const { d } = deps({ check: vi.fn(async () => ({ version: "0.35.0", rid: 3 })), restart });
    const updater = new DesktopUpdater(d);
    await updater.check();
    await updater.apply();
    await updater.check();
    expect(d.check).toHaveBeenCalledTimes(1);
    await updater.retry();
    expect(restart).toHaveBeenCalledTimes(2);
    expect(d.check).toHaveBeenCalledTimes(1);
  });

  it("checks again when asked to after a failed check", async () => {
    const { d } = deps({ check: vi.fn().mockRejectedValueOnce("update check failed: the server answered 503").mockResolvedValueOnce(null) });
    const updater = new DesktopUpdater(d);
    await updater.check();
    await updater.retry();
    expect(updater.getState()).toMatchObject({ status: "latest", error: null, errorStep: null });
  });
});

describe("update label", () => {
  const base: UpdaterState = { status: "idle", update: null, offeredVersion: null, progress: 0, error: null, errorStep: null, currentVersion: "0.34.0", lastCheckedAt: null };
  it("shows checking for at least 450 ms, then up to date for 1 s, then the version", () => {
    let now = 0;
    const timer = new UpdateLabelTimer(() => now);
    expect(timer.label({ ...base, status: "checking" }).label.kind).toBe("checking");
    now = 100;
    expect(timer.label({ ...base, status: "latest" })).toEqual({ label: { kind: "checking" }, recheckInMs: 350 });
    now = 450;
    expect(timer.label({ ...base, status: "latest" })).toEqual({ label: { kind: "up-to-date" }, recheckInMs: 1000 });
    now = 1450;
    expect(timer.label({ ...base, status: "latest" }).label).toEqual({ kind: "version", version: "0.34.0" });
  });

  it("goes straight to an offered update after the checking time", () => {
    let now = 0;
    const timer = new UpdateLabelTimer(() => now);
    timer.label({ ...base, status: "checking" });
    now = 600;
    expect(timer.label({ ...base, status: "available", offeredVersion: "0.35.0" }).label).toEqual({ kind: "available", version: "0.35.0" });
  });

  it("shows the version, not a failure, when the build has no updates", () => {
    const timer = new UpdateLabelTimer(() => 5000);
    expect(timer.label({ ...base, status: "error", error: "updates are not available in this build" }).label).toEqual({ kind: "version", version: "0.34.0" });
    expect(timer.label({ ...base, status: "error", errorStep: "check", error: "updates are not available in this build: the update public key is not a minisign public key: the setting is not Base64" }).label)
      .toEqual({ kind: "version", version: "0.34.0" });
    expect(timer.label({ ...base, status: "error", errorStep: "download", error: "the update package's signature does not verify" }).label)
      .toEqual({ kind: "error", text: "The update couldn't be verified.", action: "retry" });
  });

  it.each<[UpdateLabel, string]>([
    [{ kind: "checking" }, "Checking for updates…"],
    [{ kind: "up-to-date" }, "Up to date"],
    [{ kind: "version", version: "0.34.0" }, "Version 0.34.0"],
    [{ kind: "version", version: null }, ""],
    [{ kind: "available", version: "0.35.0" }, "Install update 0.35.0"],
    [{ kind: "available", version: "" }, "Install update"],
    [{ kind: "downloading", progress: 42 }, "Updating… 42%"],
    [{ kind: "error", text: "Couldn't check for updates.", action: "retry" }, "Couldn't check for updates."],
  ])("words %j as %j", (label, text) => {
    expect(updateLabelText(label)).toBe(text);
    expect(updateLabelText(label)).not.toMatch(/null|undefined|NaN/);
  });
});
