// The desktop program's update flow: checks (at start, every 360 minutes, on focus and when the
// page becomes visible), then, on the user's word, download, prepare to exit, install, restart.

import { type UpdateErrorAction, type UpdateStep, updateErrorWords } from "./update-error-text";

export type UpdateStatus = "idle" | "checking" | "available" | "latest" | "downloading" | "error";

export interface UpdateInfo {
  version: string;
}

export interface UpdaterState<U extends UpdateInfo = UpdateInfo> {
  status: UpdateStatus;
  update: U | null;
  offeredVersion: string | null;
  progress: number;
  // The shell's own text, for the log; the screen says it in words of its own.
  error: string | null;
  // The step that failed, while the status is error.
  errorStep: UpdateStep | null;
  currentVersion: string | null;
  lastCheckedAt: number | null;
}

export interface UpdaterDeps<U extends UpdateInfo> {
  check(headers: [string, string][], timeoutMs: number): Promise<U | null>;
  // Calls onEvent with "Progress" per piece and "Finished" at the end; resolves with the package.
  download(update: U, onEvent: (event: { event: string }) => void): Promise<number>;
  prepareForExit(): Promise<void>;
  install(update: U, bytesRid: number): Promise<void>;
  restart(): Promise<void>;
  currentVersion(): Promise<string>;
  now(): number;
  // Where a failure's own text goes (the program's log).
  warn?(text: string): void;
}

export const CHECK_INTERVAL_MS = 360 * 60 * 1000;
export const CHECK_TIMEOUT_MS = 30_000;
export const NO_CACHE_HEADERS: [string, string][] = [
  ["Cache-Control", "no-cache"],
  ["Pragma", "no-cache"],
];

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "update failed";
}

export class DesktopUpdater<U extends UpdateInfo = UpdateInfo> {
  private state: UpdaterState<U> = {
    status: "idle",
    update: null,
    offeredVersion: null,
    progress: 0,
    error: null,
    errorStep: null,
    currentVersion: null,
    lastCheckedAt: null,
  };
  private checking = false;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: UpdaterDeps<U>) {}

  getState = (): UpdaterState<U> => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // Reads the running version once; a failure, or no text, leaves it unknown.
  async readVersion(): Promise<void> {
    try {
      const version: unknown = await this.deps.currentVersion();
      if (typeof version === "string" && version.trim() !== "") this.set({ currentVersion: version.trim() });
    } catch {
      // Shown without a version.
    }
  }

  // A check, unless one runs, an update is being offered or fetched, or one is installed and waits
  // for the restart (a check would only offer it again).
  async check(): Promise<void> {
    const { status, errorStep } = this.state;
    if (this.checking || status === "checking" || status === "downloading" || status === "available") return;
    if (status === "error" && errorStep === "restart") return;
    this.checking = true;
    this.set({ status: "checking", error: null, errorStep: null });
    try {
      const update = await this.deps.check(NO_CACHE_HEADERS, CHECK_TIMEOUT_MS);
      if (update) this.set({ status: "available", update, offeredVersion: update.version });
      else this.set({ status: "latest", update: null, offeredVersion: null });
    } catch (error) {
      this.fail("check", error);
    } finally {
      this.checking = false;
      this.set({ lastCheckedAt: this.deps.now() });
    }
  }

  // The user's word: download, prepare the shell to exit, install, restart.
  async apply(): Promise<void> {
    const update = this.state.update;
    if (!update || this.state.status === "downloading") return;
    this.set({ status: "downloading", progress: 0, error: null, errorStep: null });
    let step: UpdateStep = "download";
    try {
      const bytesRid = await this.deps.download(update, ({ event }) => {
        if (event === "Progress") this.set({ progress: Math.min(99, this.state.progress + 1) });
        else if (event === "Finished") this.set({ progress: 100 });
      });
      step = "prepare";
      await this.deps.prepareForExit();
      step = "install";
      await this.deps.install(update, bytesRid);
      step = "restart";
      await this.deps.restart();
    } catch (error) {
      this.fail(step, error);
    }
  }

  // The user's word after a failure: a restart into the update already installed, or a new check.
  async retry(): Promise<void> {
    const { status, error, errorStep } = this.state;
    if (status !== "error" || !errorStep) return this.check();
    if (updateErrorWords(errorStep, error ?? "").action !== "restart") return this.check();
    try {
      await this.deps.restart();
    } catch (failure) {
      this.fail("restart", failure);
    }
  }

  private fail(step: UpdateStep, error: unknown): void {
    const message = messageOf(error);
    if (!isUnavailable(message)) this.deps.warn?.(`[updates] ${step} failed: ${message}`);
    this.set({ status: "error", error: message, errorStep: step });
  }

  private set(patch: Partial<UpdaterState<U>>): void {
    this.state = { ...this.state, ...patch };
    this.listeners.forEach((listener) => listener());
  }
}

// What the program answers when it was built without an update key (alone, or followed by why the
// key it has is unusable): no failure to show.
export const UPDATES_UNAVAILABLE = "updates are not available in this build";

function isUnavailable(message: string | null): boolean {
  return message !== null && message.startsWith(UPDATES_UNAVAILABLE);
}

export const MIN_CHECKING_LABEL_MS = 450;
export const UP_TO_DATE_LABEL_MS = 1000;

export type UpdateLabel =
  | { kind: "checking" }
  | { kind: "up-to-date" }
  | { kind: "version"; version: string | null }
  | { kind: "available"; version: string }
  | { kind: "downloading"; progress: number }
  | { kind: "error"; text: string; action: UpdateErrorAction };

// What the control shows: "checking" for at least 450 ms after a check starts; a check that found
// nothing then shows "up to date" for 1 s, then the version.
export class UpdateLabelTimer {
  private checkStartedAt: number | null = null;
  private shownUntil = 0;
  private upToDateUntil = 0;

  constructor(private readonly now: () => number) {}

  // Feed every state change; answers the label and when to ask again (ms), if ever.
  label(state: UpdaterState): { label: UpdateLabel; recheckInMs: number | null } {
    const now = this.now();
    if (state.status === "checking") {
      if (this.checkStartedAt === null) {
        this.checkStartedAt = now;
        this.shownUntil = now + MIN_CHECKING_LABEL_MS;
      }
      return { label: { kind: "checking" }, recheckInMs: null };
    }
    if (this.checkStartedAt !== null) {
      this.checkStartedAt = null;
      if (state.status === "latest") this.upToDateUntil = Math.max(this.shownUntil, now) + UP_TO_DATE_LABEL_MS;
    }
    if (now < this.shownUntil) return { label: { kind: "checking" }, recheckInMs: this.shownUntil - now };
    switch (state.status) {
      case "available":
        return { label: { kind: "available", version: state.offeredVersion?.trim() ?? "" }, recheckInMs: null };
      case "downloading":
        return { label: { kind: "downloading", progress: state.progress }, recheckInMs: null };
      case "error": {
        if (isUnavailable(state.error)) return { label: { kind: "version", version: state.currentVersion }, recheckInMs: null };
        const words = updateErrorWords(state.errorStep ?? "check", state.error ?? "");
        return { label: { kind: "error", ...words }, recheckInMs: null };
      }
      default:
        if (now < this.upToDateUntil) return { label: { kind: "up-to-date" }, recheckInMs: this.upToDateUntil - now };
        return { label: { kind: "version", version: state.currentVersion }, recheckInMs: null };
    }
  }
}

// The words of each label; an unknown version shows nothing rather than a placeholder.
export function updateLabelText(label: UpdateLabel): string {
  switch (label.kind) {
    case "checking":
      return "Checking for updates…";
    case "up-to-date":
      return "Up to date";
    case "version":
      return label.version ? `Version ${label.version}` : "";
    case "available":
      return label.version ? `Install update ${label.version}` : "Install update";
    case "downloading":
      return `Updating… ${label.progress}%`;
    case "error":
      return label.text;
  }
}
