import { QueryClient } from "@tanstack/react-query";
import { API_BASE_URL } from "@/shared/api/build-settings";
import { type HttpClient, createHttpClient } from "@/shared/api/http-client";
import { BackendReach, retryWhileUnreachable, watchedFetch } from "@/shared/api/reachability";
import { WrapUpGate } from "@/shared/callcenter/wrap-up-gate";
import { DialEntry } from "@/shared/dial-intents/dial-entry";
import { PreparedCallStore } from "@/shared/prepared-call/prepared-call";
import { detectShellPlatform } from "@/shared/platform/shell-platform";
import type { PlatformInfo } from "@/shared/platform/platform-context";
import { manualSessionRefresher } from "@/shared/session/refresher";
import { SessionStore, browserStorage } from "@/shared/session/session-store";
import { type DurableStore, browserDurableStore } from "@/shared/storage/durable-store";
import type { PageStorage } from "@/shared/storage/storage-context";
import { watchPageStorage } from "@/shared/storage/storage-check";
import { StorageHealth, storageProblemOf } from "@/shared/storage/storage-health";
import { KeptSettings } from "@/shared/storage/kept-settings";
import { currentTheme, keepTheme, restoreTheme } from "@/shared/theme/theme";
import { PENDING_DIAL_KEY } from "@/features/dial-intents/model/pending-dial";
import { dropDrafts } from "@/features/messages/model/drafts";
import { followPlacedNumber } from "@/features/phone/model/placed-number";
import { clearVoiceAssistPanel } from "@/features/voice-assist/model/panel-setting";
import { isKeptSetting } from "./kept-setting-keys";
import { E2E_BUILD, TELEPHONY_MODE_SETTING, telephonyMode } from "@/phone/telephony/build-settings";
import { telephonyTestOverrides } from "@/phone/telephony/test-overrides";
import { lineSettled, settledWithin } from "@/phone/telephony/line-settled";
import { type TelephonyRuntime, createTelephonyRuntime } from "@/phone/telephony/telephony-runtime";


export interface AppServices {
  http: HttpClient;
  session: SessionStore;
  queryClient: QueryClient;
  platform: PlatformInfo;
  telephony: TelephonyRuntime;
  // A call an agent client prepared, waiting for the user's confirmation.
  preparedCalls: PreparedCallStore;
  // The dialler's number, which links and search put numbers into.
  dialEntry: DialEntry;
  wrapUpGate: WrapUpGate;
  // What must reach the disk, and whether it does.
  storage: PageStorage;
  // Local storage with the person's settings kept in the durable store beside it.
  settings: KeptSettings;
  // Settles once the durable store's settings are in local storage (3 s at the latest): what reads
  // settings when it starts (the screens, the telephony) waits for it.
  settingsRead: Promise<void>;
  // Whether the back-end answers; `checkReach` asks it once now.
  reach: BackendReach;
  checkReach(): void;
  // Settles once the line has answered at start (ready, failed or none; 5 s at the latest) and
  // the page has shown it (a screen with its content; 15 s at the latest): what can wait (the
  // real-time connection, code for later) waits for it.
  lineAnswered: Promise<void>;
  // A screen shows its content (the workspace is known, so the line's state is on screen too).
  screenShown(): void;
}

export interface AppServicesOptions {
  desktopShell: boolean;
  baseUrl?: string;
  storage?: Storage | null;
  durable?: DurableStore;
  fetch?: typeof fetch;
  win?: Window;
}

function sessionStorageOf(win: Window): Storage | null {
  try {
    return win.sessionStorage;
  } catch {
    return null;
  }
}

// After the page's pending work (the render that shows the line's state): a message to itself,
// which no timer of the page delays.
function afterPendingWork(): Promise<void> {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// How long code for later waits for the first screen after the start: a workspace that is slow to
// answer holds back the real-time connection no longer than this.
const FIRST_SCREEN_LIMIT_MS = 15_000;

// The application's single instances: one session store, one HTTP client, one query cache.
export function createAppServices(options: AppServicesOptions): AppServices {
  const win = options.win ?? window;
  const local = options.storage === undefined ? browserStorage() : options.storage;
  const storage: PageStorage = { durable: options.durable ?? browserDurableStore(win), health: new StorageHealth() };
  const session = new SessionStore(local, storage.durable);
  // A save the disk refused is the storage notice's: a setting is written again once the check
  // passes; other saves only offer the download.
  const diskRefused = (error: unknown) => {
    if (storageProblemOf(error) === "disk-full") storage.health.failed(error);
  };
  const settings = new KeptSettings({ local, durable: storage.durable, isSetting: isKeptSetting, onWriteFailed: diskRefused });
  const reach = new BackendReach();
  const fetcher = options.fetch ?? ((input: RequestInfo | URL, init?: RequestInit) => fetch(input, init));
  const http = createHttpClient({ baseUrl: options.baseUrl ?? API_BASE_URL, tokens: session, fetch: watchedFetch(fetcher, reach) });
  http.setRefresher(manualSessionRefresher(http, session));
  const queryClient = new QueryClient({
    defaultOptions: { queries: { refetchOnWindowFocus: true, retry: 1 } },
  });
  // Any answer will do. It goes with the session when there is one: refused without it, the probe
  // would put a failed request in the page's console every time it asks.
  const probe = () => http.request("/features", { anonymous: session.accessToken() === null });
  retryWhileUnreachable({
    reach,
    probe,
    onBack: () => void queryClient.invalidateQueries({ predicate: (query) => query.state.status === "error" }),
  });
  const preparedCalls = new PreparedCallStore();
  const dialEntry = new DialEntry();
  // The durable store's theme wins over local storage's, which a start on a full disk may have lost;
  // a theme the disk refused is written again once it takes writes.
  const themeRoot = win.document?.documentElement ?? null;
  if (themeRoot) void restoreTheme(storage.durable, themeRoot, local);
  watchPageStorage({
    durable: storage.durable,
    health: storage.health,
    session,
    writeAgain: [() => settings.writeAgain(), ...(themeRoot ? [() => void keepTheme(storage.durable, currentTheme(themeRoot))] : [])],
  });
  const platform = detectShellPlatform(win.navigator, options.desktopShell);
  // An open enforced wrap-up refuses the next dial (the wrap-ups feature sets it).
  const wrapUpGate = new WrapUpGate();
  const telephony = createTelephonyRuntime({
    mode: telephonyMode((E2E_BUILD ? telephonyTestOverrides(win)?.mode : undefined) ?? TELEPHONY_MODE_SETTING, options.desktopShell),
    http,
    os: platform.os,
    win,
    storage: settings,
    onSaveFailed: diskRefused,
    wrapUpRequired: () => wrapUpGate.required(),
  });
  // The telephony's devices were read before the durable store answered.
  const settingsRead = settings.restore().then(() => telephony.audio?.readPreferencesAgain());
  let screenShown = () => {};
  const firstScreen = new Promise<void>((resolve) => {
    screenShown = resolve;
  });
  // A number the dialler placed comes back when its call fails before it connects.
  telephony.controller.subscribe(({ call }) => followPlacedNumber(dialEntry, call));
  session.onSessionEnd(() => {
    queryClient.clear();
    // Unsent texts wait for the same user after a forced sign-out; a sign-out by choice drops them.
    if (session.getState().endReason === "signed_out") dropDrafts(sessionStorageOf(win));
    // What this user left in the dialler and the panels they opened are not the next user's.
    dialEntry.clear();
    telephony.controller.clearDialError();
    // Nor is how their last call ended (Settings › Call audio's word on its microphone and speaker).
    telephony.controller.forgetEndedCall();
    clearVoiceAssistPanel(settings);
    const prepared = preparedCalls.getState();
    if (prepared) preparedCalls.withdraw(prepared.commandId);
    // The dial request parked for this session goes with it.
    try {
      win.sessionStorage.removeItem(PENDING_DIAL_KEY);
    } catch {
      // Nothing stored, or storage refused.
    }
  });
  return {
    http,
    session,
    queryClient,
    platform: { desktopShell: options.desktopShell, platform },
    preparedCalls,
    telephony,
    dialEntry,
    wrapUpGate,
    storage,
    settings,
    settingsRead,
    reach,
    checkReach: () => void probe().catch(() => undefined),
    lineAnswered: Promise.all([lineSettled(telephony.line), settledWithin(firstScreen, FIRST_SCREEN_LIMIT_MS)]).then(afterPendingWork),
    screenShown,
  };
}
