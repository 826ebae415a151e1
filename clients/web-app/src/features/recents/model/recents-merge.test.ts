import { describe, expect, it } from "vitest";
import type { CallSession } from "@/contracts/api/call-sessions.schemas";
import { localRecentsKey, readLocalRecents, withLocalRecent, writeLocalRecents, type LocalRecent } from "./local-recents";
import { mergeRecents } from "./recents-merge";

function session(id: string, startedAt: string, change: Partial<CallSession> = {}): CallSession {
  return {
    id,
    provider: "telnyx",
    providerCallId: `p-${id}`,
    direction: "outbound",
    callerNumber: "+15550009999",
    calleeNumber: "+15551230001",
    remoteName: null,
    userId: "u-alice",
    startedAt,
    answeredAt: startedAt,
    endedAt: startedAt,
    durationSeconds: 30,
    hangupCause: "normal_clearing",
    endDisposition: "ended",
    ...change,
  };
}

function local(id: string, startedAt: string, change: Partial<LocalRecent> = {}): LocalRecent {
  return {
    id,
    providerCallId: `p-${id}`,
    direction: "inbound",
    remoteNumber: "+15557654321",
    displayName: null,
    startedAt,
    answeredAt: null,
    endedAt: startedAt,
    durationSeconds: null,
    hangupCause: "no_answer",
    endDisposition: "ended",
    ...change,
  };
}

const at = (minute: number) => `2025-01-02T10:${String(minute).padStart(2, "0")}:00.000Z`;

describe("recents merge", () => {
  it("shows server and local calls newest first, the server's entry winning for the same call", () => {
    const merged = mergeRecents(
      [session("a", at(10)), session("b", at(30))],
      [local("b", at(31)), local("c", at(20)), local("d", at(40), { providerCallId: null })],
    );
    expect(merged.shown.map((call) => [call.key, call.source])).toEqual([
      ["d", "local"],
      ["p-b", "server"],
      ["p-c", "local"],
      ["p-a", "server"],
    ]);
    expect(merged.local.map((entry) => entry.id)).toEqual(["c", "d"]);
  });

  it.each<[string, CallSession[], LocalRecent[], string[]]>([
    ["keys by the provider call id", [session("a", at(1), { providerCallId: "x" })], [local("other", at(2), { providerCallId: "x" })], ["x:server"]],
    ["keys by the id without a provider call id", [session("a", at(1), { providerCallId: null })], [local("a", at(2), { providerCallId: null })], ["a:server"]],
    ["keeps the first of two server entries of one call", [session("a", at(1)), session("a", at(2))], [], ["p-a:server"]],
    ["orders calls with unreadable start times last", [session("a", "garbage")], [local("b", at(1))], ["p-b:local", "p-a:server"]],
  ])("%s", (_name, server, locals, expected) => {
    expect(mergeRecents(server, locals).shown.map((call) => `${call.key}:${call.source}`)).toEqual(expected);
  });

  it("shows the newest 25", () => {
    const server = Array.from({ length: 20 }, (_, i) => session(`s${i}`, at(i * 2)));
    const locals = Array.from({ length: 20 }, (_, i) => local(`l${i}`, at(i * 2 + 1)));
    const shown = mergeRecents(server, locals).shown;
    expect(shown).toHaveLength(25);
    expect(shown[0]!.key).toBe("p-l19");
    expect(shown.at(-1)!.key).toBe("p-l7");
  });

  it("names the other party and the call's state", () => {
    const [inbound, outbound, busy, live] = mergeRecents(
      [
        session("in", at(4), { direction: "inbound", callerNumber: "+15551112222", remoteName: "Ada" }),
        session("out", at(3)),
        session("busy", at(2), { hangupCause: "user_busy", endDisposition: "failed", durationSeconds: null }),
        session("live", at(1), { endedAt: null, hangupCause: null, endDisposition: null }),
      ],
      [],
    ).shown;
    expect(inbound).toMatchObject({ remoteNumber: "+15551112222", remoteName: "Ada", state: "ended" });
    expect(outbound).toMatchObject({ remoteNumber: "+15551230001", durationSeconds: 30 });
    expect(busy).toMatchObject({ state: "failed", durationSeconds: null });
    expect(live).toMatchObject({ ended: false });
  });
});

describe("local recents", () => {
  function memory() {
    const entries = new Map<string, string>();
    return {
      entries,
      getItem: (key: string) => entries.get(key) ?? null,
      setItem: (key: string, value: string) => void entries.set(key, value),
      removeItem: (key: string) => void entries.delete(key),
    };
  }

  it("is kept per workspace and user", () => {
    expect(localRecentsKey("t-acme", "u-alice")).toBe("velmara.web-app.local-recents.v2.t-acme.u-alice");
  });

  it("keeps the newest 25 calls, one entry per call", () => {
    let list: LocalRecent[] = [];
    for (let i = 0; i < 30; i++) list = withLocalRecent(list, local(`c${i}`, at(i)));
    list = withLocalRecent(list, local("c29", at(29), { durationSeconds: 12 }));
    expect(list).toHaveLength(25);
    expect(list[0]).toMatchObject({ id: "c29", durationSeconds: 12 });
    expect(list.at(-1)!.id).toBe("c5");
  });

  it.each([
    ["nothing stored", undefined, []],
    ["text that is not JSON", "{", []],
    ["not a list", JSON.stringify({ id: "x" }), []],
    ["one good and one damaged entry", JSON.stringify([local("a", at(1)), { id: 3 }]), ["a"]],
  ])("reads %s", (_name, stored, ids) => {
    const storage = memory();
    if (stored !== undefined) storage.setItem("k", stored);
    expect(readLocalRecents(storage, "k").map((entry) => entry.id)).toEqual(ids);
  });

  it("removes the key when the list is empty", () => {
    const storage = memory();
    writeLocalRecents(storage, "k", [local("a", at(1))]);
    expect(readLocalRecents(storage, "k")).toHaveLength(1);
    writeLocalRecents(storage, "k", []);
    expect(storage.entries.size).toBe(0);
  });
});
