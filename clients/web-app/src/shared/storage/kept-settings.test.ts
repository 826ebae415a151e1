import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { memoryStore } from "./durable-store";
import { KEPT_SETTING_ENTRIES, KEPT_SETTING_PREFIX, KEPT_SETTING_VALUE_CHARS, KeptSettings } from "./kept-settings";

const RINGTONE = "velmara.web-app.ringtone.v1";
const DEVICES = "velmara.call-audio-devices.v1";
const SEEN = "velmara.web-app.dial-intents-seen.v1";
const isSetting = (key: string) => key === RINGTONE || key === DEVICES || /^setting\.[\w-]{1,40}$/.test(key);

function localStore(): Storage & { map: Map<string, string>; refuse: boolean } {
  const map = new Map<string, string>();
  const local = {
    map,
    refuse: false,
    get length() {
      return map.size;
    },
    key: (index: number) => [...map.keys()][index] ?? null,
    getItem: (key: string) => map.get(key) ?? null,
    setItem: (key: string, value: string) => {
      if (local.refuse) throw new DOMException("Quota exceeded", "QuotaExceededError");
      map.set(key, value);
    },
    removeItem: (key: string) => void map.delete(key),
    clear: () => map.clear(),
  };
  return local;
}

// A durable store whose disk can be full.
function diskStore() {
  const memory = memoryStore();
  const store = Object.assign(memory, {
    full: false,
    put: (key: string, value: string) =>
      store.full ? Promise.reject(new DOMException("Quota exceeded", "QuotaExceededError")) : memory.map.set(key, value) && Promise.resolve(),
  });
  return store;
}

const kept = (key: string) => KEPT_SETTING_PREFIX + key;
// The durable writes asked for so far have ended (the memory store answers within the page's tasks).
const written = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("settings kept in the durable store", () => {
  let local: ReturnType<typeof localStore>;
  let durable: ReturnType<typeof diskStore>;
  let failures: unknown[];
  let settings: KeptSettings;

  beforeEach(() => {
    local = localStore();
    durable = diskStore();
    failures = [];
    settings = new KeptSettings({ local, durable, isSetting, onWriteFailed: (error) => failures.push(error) });
  });

  afterEach(() => {
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("writes a setting to both stores, a removed one as removed, and anything else to local storage only", async () => {
    settings.setItem(RINGTONE, "false");
    settings.setItem(DEVICES, '{"input":null,"output":null}');
    settings.setItem(SEEN, "[]");
    settings.removeItem(DEVICES);
    await written();
    expect(Object.fromEntries(local.map)).toEqual({ [RINGTONE]: "false", [SEEN]: "[]" });
    expect(Object.fromEntries(durable.map)).toEqual({ [kept(RINGTONE)]: '"false"', [kept(DEVICES)]: "null" });
    // Read through as local storage itself.
    expect([settings.getItem(RINGTONE), settings.getItem(SEEN), settings.length]).toEqual(["false", "[]", 2]);
    settings.clear();
    await written();
    expect(local.map.size).toBe(0);
    expect(Object.fromEntries(durable.map)).toEqual({ [kept(RINGTONE)]: "null", [kept(DEVICES)]: "null" });
  });

  it("keeps a setting that local storage refused, and still tells the caller it refused", async () => {
    local.refuse = true;
    expect(() => settings.setItem(RINGTONE, "false")).toThrow("Quota exceeded");
    await written();
    expect(durable.map.get(kept(RINGTONE))).toBe('"false"');
  });

  it("writes every setting again, as the page holds it, once the disk takes writes", async () => {
    durable.full = true;
    settings.setItem(RINGTONE, "false");
    settings.setItem(RINGTONE, "true");
    settings.setItem("setting.a", "1");
    await written();
    expect(failures).toHaveLength(3);
    expect(durable.map.size).toBe(0);

    durable.full = false;
    settings.setItem("setting.b", "2");
    await written();
    expect(Object.fromEntries(durable.map)).toEqual({ [kept("setting.b")]: '"2"' });
    settings.writeAgain();
    await written();
    expect(Object.fromEntries(durable.map)).toEqual({ [kept(RINGTONE)]: '"true"', [kept("setting.a")]: '"1"', [kept("setting.b")]: '"2"' });
    expect(failures).toHaveLength(3);
    // A removal the disk refused is written again as removed.
    durable.full = true;
    settings.removeItem("setting.a");
    await written();
    durable.full = false;
    settings.writeAgain();
    await written();
    expect(durable.map.get(kept("setting.a"))).toBe("null");
    expect(failures).toHaveLength(4);
  });

  it("does not let a value over its bound, or settings past their number, reach the disk", async () => {
    settings.setItem(RINGTONE, "x".repeat(KEPT_SETTING_VALUE_CHARS + 1));
    for (let i = 0; i <= KEPT_SETTING_ENTRIES; i += 1) settings.setItem(`setting.${i}`, "1");
    await written();
    expect(durable.map.has(kept(RINGTONE))).toBe(false);
    expect(durable.map.size).toBe(KEPT_SETTING_ENTRIES);
    expect(durable.map.has(kept(`setting.${KEPT_SETTING_ENTRIES}`))).toBe(false);
    // Local storage holds them all, as before.
    expect(local.map.size).toBe(KEPT_SETTING_ENTRIES + 2);
    // A setting already kept may still change.
    settings.setItem("setting.0", "2");
    await written();
    expect(durable.map.get(kept("setting.0"))).toBe('"2"');
  });

  it("brings the durable store's settings into local storage at the start, and copies local storage's others there", async () => {
    local.map.set(RINGTONE, "true");
    local.map.set(DEVICES, "old");
    local.map.set("setting.local-only", "7");
    local.map.set(SEEN, "[]");
    durable.map.set(kept(RINGTONE), '"false"');
    durable.map.set(kept(DEVICES), "null");
    durable.map.set(kept("setting.durable-only"), '"5"');
    // What the store should not hold is passed over.
    durable.map.set(kept(SEEN), '"[1]"');
    durable.map.set(kept("setting.broken"), "{not json");
    durable.map.set(kept("setting.number"), "42");
    durable.map.set(kept(`setting.${"k".repeat(300)}`), '"1"');
    await settings.restore();
    await written();
    expect(Object.fromEntries(local.map)).toEqual({
      [RINGTONE]: "false",
      "setting.local-only": "7",
      [SEEN]: "[]",
      "setting.durable-only": "5",
    });
    expect(durable.map.get(kept("setting.local-only"))).toBe('"7"');
    expect(durable.map.get(kept(DEVICES))).toBe("null");
  });

  it.each<[string, () => Promise<Array<[string, string]>>]>([
    ["a store that cannot be read", () => Promise.reject(new Error("disk full"))],
    ["a store that does not answer", () => new Promise(() => undefined)],
  ])("starts with local storage's settings from %s", async (_name, entries) => {
    vi.useFakeTimers();
    local.map.set(RINGTONE, "true");
    durable.map.set(kept(RINGTONE), '"false"');
    settings = new KeptSettings({ local, durable: { ...durable, entries }, isSetting });
    const restored = settings.restore(3_000);
    await vi.advanceTimersByTimeAsync(3_000);
    await restored;
    expect(local.map.get(RINGTONE)).toBe("true");
  });
});
