// @vitest-environment node
import { readFileSync } from "node:fs";
import { describe, expect, it, vi } from "vitest";
import { parseDialLink } from "@/shared/desktop/deep-links";
import { DialEntry } from "@/shared/dial-intents/dial-entry";
import { buildDialIntent, decodeDialText, intentKey } from "./dial-intent";
import { AUTO_CALL_WINDOW_MS, DialIntentInbox, type DialTelephony, NOT_DIALABLE_TEXT } from "./dial-intent-inbox";
import { dialIntentFromMessage } from "./extension-bridge";
import { dialLinkFromAddress } from "./page-link";
import { PENDING_DIAL_KEY, SEEN_KEY, type DialStores, queueDialIntent, takePendingDial } from "./pending-dial";
import * as rules from "./phone-rules";

function memory(): Storage {
  const map = new Map<string, string>();
  return {
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
    clear: () => map.clear(),
    key: () => null,
    get length() {
      return map.size;
    },
  };
}

function stores(start = 1_000_000) {
  let now = start;
  const s: DialStores = { session: memory(), local: memory(), now: () => now };
  return { stores: s, advance: (ms: number) => (now += ms), at: () => now };
}

const queue = (s: DialStores, to: string, options: { id?: string; source?: Parameters<typeof buildDialIntent>[2]; owner?: string | null } = {}) => {
  const intent = buildDialIntent(to, options.id, options.source ?? "link");
  if (!intent) throw new Error("no intent");
  return queueDialIntent(intent, { ...s, owner: options.owner ?? null, dispatch: () => undefined });
};

describe("the number text", () => {
  it.each([
    ["a plain number", "+12125550123", "+12125550123"],
    ["a tel link encoded once", "tel%3A%2B12125550123", "+12125550123"],
    ["a tel link encoded twice", "tel%253A%252B12125550123", "+12125550123"],
    ["three times: only twice is decoded", "tel%25253A1", "tel%3A1"],
    ["tel:// in capitals, with blanks", "  TEL://+1 212 555 0123  ", "+1 212 555 0123"],
    ["bad encoding left as it is", "%E0%A4%A+1212", "%E0%A4%A+1212"],
    ["a literal plus stays", "+44%2020%207946%200958", "+44 20 7946 0958"],
  ])("%s", (_name, text, raw) => {
    expect(decodeDialText(text)).toBe(raw);
  });

  it("gives no intent for nothing, and keeps only ids of up to 64 characters", () => {
    expect(buildDialIntent("tel:%20", "x", "link")).toBeNull();
    expect(buildDialIntent("1", "a".repeat(64), "link")?.id).toBe("a".repeat(64));
    expect(buildDialIntent("1", "a".repeat(65), "link")?.id).toBeNull();
    expect(intentKey({ raw: "+1", source: "deep-link", id: null })).toBe("deep-link:+1");
    expect(intentKey({ raw: "+1", source: "deep-link", id: "c9" })).toBe("id:c9");
  });

  it.each([
    ["/dial", "?to=tel%253A%252B12125550123&id=ct%209", { to: "tel%253A%252B12125550123", id: "ct 9" }],
    ["/dial/", "?to=+12125550123", { to: "+12125550123", id: null }],
    ["/dial//", "?x=1&to=", { to: "", id: null }],
    ["/dial", "?id=1", null],
    ["/dialer", "?to=1", null],
  ])("reads %s%s", (path, search, link) => {
    expect(dialLinkFromAddress(path, search)).toEqual(link);
  });
});

describe("the extension's messages", () => {
  it.each([
    ["the popup", { type: "velmara:dial", to: "+1", id: "e1", origin: "popup" }, false, "extension-confirmed"],
    ["a selection's menu", { type: "velmara:dial", to: "+1", origin: "menu-selection" }, false, "extension-confirmed"],
    ["a page's link", { type: "velmara:dial", to: "+1", origin: "page" }, false, "extension-page"],
    ["no origin", { type: "velmara:dial", to: "+1" }, false, "extension-page"],
    ["the popup, claimed in the desktop program", { type: "velmara:dial", to: "+1", origin: "popup" }, true, "extension-page"],
  ])("%s", (_name, data, desktop, source) => {
    expect(dialIntentFromMessage(data, desktop)?.intent?.source).toBe(source);
  });

  it.each([
    ["another type", { type: "velmara:dial-ack", id: "1" }],
    ["a number that is no text", { type: "velmara:dial", to: 1 }],
    ["an id that is no text", { type: "velmara:dial", to: "+1", id: 7 }],
    ["no object", "velmara:dial"],
  ])("ignores %s", (_name, data) => {
    expect(dialIntentFromMessage(data, false)).toBeNull();
  });
});

describe("parking and taking", () => {
  it("takes an entry once, for its owner or anyone when it has none", () => {
    const { stores: s } = stores();
    expect(queue(s, "+12125550123", { owner: "usr_a" })).toBe("queued");
    expect(takePendingDial(s, "usr_b")).toBeNull();
    // Refused entries are gone too.
    expect(s.session?.getItem(PENDING_DIAL_KEY)).toBeNull();
    expect(queue(s, "+12125550124", { owner: null })).toBe("queued");
    expect(takePendingDial(s, "usr_b")).toMatchObject({ intent: { raw: "+12125550124", source: "link" }, owner: null });
    expect(takePendingDial(s, "usr_b")).toBeNull();
  });

  it.each([
    ["ten minutes old", -600_000, true],
    ["older than ten minutes", -600_001, false],
    ["a minute ahead", 60_000, true],
    ["more than a minute ahead", 60_001, false],
  ])("an entry %s is taken: %s", (_name, offset, taken) => {
    const { stores: s, at } = stores();
    s.session?.setItem(PENDING_DIAL_KEY, JSON.stringify({ raw: "+12125550123", at: at() + offset, owner: null, source: "link", id: null }));
    expect(takePendingDial(s, "usr_a") !== null).toBe(taken);
  });

  it.each([
    ["broken JSON", "{"],
    ["an unknown source", JSON.stringify({ raw: "1", at: 1_000_000, owner: null, source: "email", id: null })],
    ["a time that is no number", JSON.stringify({ raw: "1", at: "now", owner: null, source: "link", id: null })],
    ["an owner that is no text", JSON.stringify({ raw: "1", at: 1_000_000, owner: 5, source: "link", id: null })],
    ["no raw text", JSON.stringify({ at: 1_000_000, owner: null, source: "link", id: null })],
  ])("refuses an entry with %s", (_name, text) => {
    const { stores: s } = stores();
    s.session?.setItem(PENDING_DIAL_KEY, text);
    expect(takePendingDial(s, "usr_a")).toBeNull();
  });

  it.each([
    ["id-less links within 3 s", {}, 3_000, "seen"],
    ["id-less links after 3 s", {}, 3_001, "queued"],
    ["the same id within 10 minutes", { id: "ext-1" }, 600_000, "seen"],
    ["the same id after 10 minutes", { id: "ext-1" }, 600_001, "queued"],
  ])("%s", (_name, options, later, outcome) => {
    const { stores: s, advance } = stores();
    queue(s, "+12125550123", options);
    expect(takePendingDial(s, "usr_a")).not.toBeNull();
    advance(later);
    expect(queue(s, "+12125550123", options)).toBe(outcome);
    if (outcome === "queued") expect(takePendingDial(s, "usr_a")).not.toBeNull();
  });

  it("checks the seen map again when taking, and drops a broken one", () => {
    const { stores: s } = stores();
    queue(s, "+1", { id: "x" });
    queue(s, "+1", { id: "x" });
    expect(takePendingDial(s, "u")).not.toBeNull();
    expect(takePendingDial(s, "u")).toBeNull();
    s.local?.setItem(SEEN_KEY, "not json");
    expect(queue(s, "+1", { id: "x" })).toBe("queued");
  });

  it("drops the request silently when storage refuses it", () => {
    const { stores: s } = stores();
    const full = { ...s, session: { ...memory(), setItem: () => { throw new DOMException("full", "QuotaExceededError"); } } };
    const dispatch = vi.fn();
    expect(queueDialIntent(buildDialIntent("+1", undefined, "link")!, { ...full, owner: null, dispatch })).toBe("not-stored");
    expect(dispatch).not.toHaveBeenCalled();
  });
});

describe("the number rules", () => {
  it.each([
    ["+12125550123", "+12125550123"],
    ["2125550123", "+12125550123"],
    ["(415) 555-0142", "+14155550142"],
    ["+44 20 7946 0958", "+442079460958"],
    ["911", null],
    ["+1911", null],
    ["12", null],
    ["call me", null],
  ])("%s dials as %s", (raw, e164) => {
    expect(rules.dialableE164(raw)).toBe(e164);
  });

  it.each<[string, string, boolean]>([
    ["a New York number", "+12125550123", true],
    ["a Canadian number", "+15145550123", true],
    ["toll-free 800", "+18005550123", false],
    ...["833", "844", "855", "866", "877", "888"].map((code): [string, string, boolean] => [`toll-free ${code}`, `+1${code}5550123`, false]),
    ["premium 900", "+19005550123", false],
    ["personal 500", "+15005550123", false],
    ["service 456", "+14565550123", false],
    ["the 976 exchange", "+12129761234", false],
    ["outside North America", "+442079460958", false],
    ["a +1 number of the Caribbean", "+18765550123", false],
  ])("%s may be called by itself: %s", (_name, e164, allowed) => {
    expect(rules.autoCallableNumber(e164)).toBe(allowed);
  });
});

describe("taking intents in the application", () => {
  function telephony(initial: { active?: boolean; canDial?: boolean } = {}) {
    const listeners = new Set<() => void>();
    const state = { active: initial.active ?? false, canDial: initial.canDial ?? true };
    const port: DialTelephony & { set(next: Partial<typeof state>): void } = {
      callActive: () => state.active,
      canDial: () => state.canDial,
      dial: vi.fn(async () => true),
      subscribe: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
      set(next) {
        Object.assign(state, next);
        listeners.forEach((l) => l());
      },
    };
    return port;
  }

  function inbox(options: { autoCall?: boolean; tel?: ReturnType<typeof telephony> } = {}) {
    const clockState = stores();
    const tel = options.tel ?? telephony();
    const entry = new DialEntry();
    const openPhone = vi.fn();
    const timers: { at: number; fn: () => void }[] = [];
    const loadRules = vi.fn(async () => rules);
    const box = new DialIntentInbox({
      stores: clockState.stores,
      userId: "usr_a",
      telephony: tel,
      entry,
      openPhone,
      autoCallOn: () => options.autoCall ?? true,
      rules: loadRules,
      clock: {
        now: clockState.at,
        setTimeout: (fn, ms) => timers.push({ at: clockState.at() + ms, fn }),
        clearTimeout: () => undefined,
      },
    });
    const events = new EventTarget();
    const stop = box.start(events as unknown as Window);
    const park = (to: string, source: Parameters<typeof buildDialIntent>[2], owner: string | null = "usr_a") => {
      queueDialIntent(buildDialIntent(to, undefined, source)!, { ...clockState.stores, owner, dispatch: (e) => events.dispatchEvent(new Event(e)) });
    };
    const advance = (ms: number) => {
      clockState.advance(ms);
      timers.filter((t) => t.at <= clockState.at()).forEach((t) => t.fn());
    };
    return { tel, entry, openPhone, park, advance, stop, loadRules };
  }

  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("loads the number rules only once something is parked", async () => {
    const { park, loadRules, entry } = inbox();
    await settle();
    expect(loadRules).not.toHaveBeenCalled();
    park("+12125550123", "link");
    await settle();
    expect(loadRules).toHaveBeenCalledTimes(1);
    expect(entry.getState()).toMatchObject({ number: "(212) 555-0123", staged: true });
  });

  it("stages a link's number, and Enter may not place it while the Call button may", async () => {
    const { entry, openPhone, park, tel } = inbox();
    park("tel%253A%252B12125550123", "link");
    await settle();
    expect(openPhone).toHaveBeenCalled();
    expect(entry.getState()).toEqual({ number: "(212) 555-0123", staged: true, notice: null });
    expect(entry.mayPlace("enter")).toBe(false);
    expect(entry.mayPlace("call-button")).toBe(true);
    expect(tel.dial).not.toHaveBeenCalled();
    entry.type("+121255501234");
    expect(entry.mayPlace("enter")).toBe(true);
  });

  // The README's examples for the local profile, as the desktop program hands them over.
  it.each([
    ["a number of the plan is staged", "velmara:dial?to=%2B16505550100", { number: "(650) 555-0100", staged: true, notice: null }],
    ["the test number is refused: 555 is no area code", "velmara:dial?to=%2B15550100100", { number: "", staged: false, notice: NOT_DIALABLE_TEXT }],
  ])("the README's dial link: %s", async (_name, link, state) => {
    expect(readFileSync(new URL("../../../../../../README.md", import.meta.url), "utf8")).toContain(link);
    const { entry, park } = inbox();
    park(parseDialLink(link)!.to, "deep-link");
    await settle();
    expect(entry.getState()).toEqual(state);
  });

  it("says a number can't be dialed from a link and stages nothing", async () => {
    const { entry, park } = inbox();
    entry.stage("+14155550142");
    park("911", "extension-confirmed");
    await settle();
    expect(entry.getState()).toEqual({ number: "", staged: false, notice: NOT_DIALABLE_TEXT });
  });

  it.each([
    ["a link", "link", "usr_a", true, "+12125550123", "(212) 555-0123"],
    ["a deep link", "deep-link", "usr_a", true, "+12125550123", "(212) 555-0123"],
    ["a page's extension message", "extension-page", "usr_a", true, "+12125550123", "(212) 555-0123"],
    ["a confirmed request with the setting off", "extension-confirmed", "usr_a", false, "+12125550123", "(212) 555-0123"],
    ["a confirmed request parked while signed out", "extension-confirmed", null, true, "+12125550123", "(212) 555-0123"],
    ["a confirmed request for a toll-free number", "extension-confirmed", "usr_a", true, "+18005550123", "(800) 555-0123"],
  ] as const)("never calls by itself for %s", async (_name, source, owner, autoCall, number, shown) => {
    const { tel, entry, park } = inbox({ autoCall });
    park(number, source, owner);
    await settle();
    expect(entry.getState()).toMatchObject({ number: shown, staged: true });
    expect(tel.dial).not.toHaveBeenCalled();
  });

  it("calls a confirmed request once when dialling is allowed, within 60 s of the request", async () => {
    const tel = telephony({ canDial: false });
    const { entry, park, advance } = inbox({ tel });
    park("+12125550123", "extension-confirmed");
    await settle();
    expect(tel.dial).not.toHaveBeenCalled();
    advance(AUTO_CALL_WINDOW_MS - 1);
    tel.set({ canDial: true });
    tel.set({ canDial: true });
    await settle();
    expect(tel.dial).toHaveBeenCalledTimes(1);
    expect(tel.dial).toHaveBeenCalledWith("+12125550123");
    expect(entry.getState().number).toBe("");
  });

  it("leaves the number staged once the minute has passed, or the user changed it", async () => {
    const tel = telephony({ canDial: false });
    const { entry, park, advance } = inbox({ tel });
    park("+12125550123", "extension-confirmed");
    await settle();
    advance(AUTO_CALL_WINDOW_MS + 1);
    tel.set({ canDial: true });
    expect(tel.dial).not.toHaveBeenCalled();
    expect(entry.getState()).toMatchObject({ number: "(212) 555-0123", staged: true });

    const other = inbox({ tel: telephony({ canDial: false }) });
    other.park("+12125550123", "extension-confirmed");
    await settle();
    other.entry.type("(212) 555-012");
    other.tel.set({ canDial: true });
    expect(other.tel.dial).not.toHaveBeenCalled();
  });

  it("waits for the call to end before taking an intent", async () => {
    const tel = telephony({ active: true });
    const { entry, park } = inbox({ tel });
    park("+12125550123", "link");
    await settle();
    expect(entry.getState().number).toBe("");
    tel.set({ active: false });
    await settle();
    expect(entry.getState().number).toBe("(212) 555-0123");
  });
});
