// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { DESKTOP_GLOBAL_NAME, type DesktopHostGlobal } from "./bridge";
import { LAUNCH_LINK_TAKEN_KEY, dialIntentFrom, parseDialLink, startDesktopDeepLinks } from "./deep-links";

describe("dial links", () => {
  it.each([
    ["velmara://dial?to=%2B15551234567", { to: "%2B15551234567", id: null }],
    ["velmara:dial?to=+15551234567", { to: "+15551234567", id: null }],
    ["velmara:dial?to=911", { to: "911", id: null }],
    ["velmara:///dial/?to=5551234&id=c9", { to: "5551234", id: "c9" }],
    ["velmara-staging://dial?to=1", { to: "1", id: null }],
    ["VELMARA://dial?to=1", { to: "1", id: null }],
  ])("%s is a dial link", (url, expected) => {
    expect(parseDialLink(url)).toEqual(expected);
  });

  it.each([
    "velmara://call?to=1",
    "velmara://dial",
    "velmara-dev://dial?to=1",
    "https://dial?to=1",
    "velmara://dial/extra?to=1",
    "not a url",
  ])("%s is not", (url) => {
    expect(parseDialLink(url)).toBeNull();
  });

  it("takes the last URL that parses", () => {
    expect(dialIntentFrom(["velmara://dial?to=1", "velmara://dial?to=2", "velmara://nothing"])).toMatchObject({ to: "2" });
    expect(dialIntentFrom(null)).toBeNull();
    expect(dialIntentFrom([42, "x"])).toBeNull();
  });
});

describe("deep links at start", () => {
  function host(launch: unknown) {
    const listeners: ((payload: string) => void)[] = [];
    const global: DesktopHostGlobal = {
      invoke: vi.fn(async () => JSON.stringify(launch)),
      invokeRaw: vi.fn(async () => "null"),
      listen: vi.fn(async (_event: string, cb: (payload: string) => void) => {
        listeners.push(cb);
        return 1;
      }),
      unlisten: vi.fn(async () => undefined),
    };
    const win = { [DESKTOP_GLOBAL_NAME]: global, sessionStorage: window.sessionStorage } as unknown as Window;
    return { win, global, emit: (urls: string[]) => listeners.forEach((cb) => cb(JSON.stringify(urls))) };
  }

  it("hands the launch link and later links to the handler, and the launch link only once per window", async () => {
    window.sessionStorage.clear();
    const seen: string[] = [];
    const { win, global, emit } = host(["velmara://dial?to=%2B15550001"]);
    await startDesktopDeepLinks((intent) => seen.push(intent.to), win);
    expect(global.listen).toHaveBeenCalledWith("deep-link:new-url", expect.any(Function));
    expect(global.invoke).toHaveBeenCalledWith("deep-link:get-current", "{}");
    emit(["velmara://dial?to=%2B15550002"]);
    expect(seen).toEqual(["%2B15550001", "%2B15550002"]);
    expect(window.sessionStorage.getItem(LAUNCH_LINK_TAKEN_KEY)).toBe("1");

    // A reload in the same window: listening again, but the launch link is not taken again.
    const again = host(["velmara://dial?to=%2B15550001"]);
    await startDesktopDeepLinks((intent) => seen.push(intent.to), again.win);
    expect(again.global.invoke).not.toHaveBeenCalled();
    expect(seen).toEqual(["%2B15550001", "%2B15550002"]);
  });

  it("logs a failure and goes on", async () => {
    window.sessionStorage.clear();
    const { win, global } = host(null);
    global.listen = vi.fn(async () => Promise.reject("deep-link not allowed"));
    const log = { warn: vi.fn() };
    await startDesktopDeepLinks(() => {}, win, log);
    expect(log.warn).toHaveBeenCalledWith("[dial] desktop deep links unavailable", "deep-link not allowed");
  });
});
