import { describe, expect, it } from "vitest";
import { FEATURE_KEYS } from "@/contracts/api/features.schemas";
import { gatePasses } from "./gates";
import { ALL_PERMISSIONS, PERMISSIONS, permissionsFor } from "@/contracts/access/permissions";
import { derivePlan } from "./plan";

const loaded = (features: Record<string, unknown>) => derivePlan({ kind: "loaded", features }).values;

describe("plan", () => {
  it("is all false and not ready while the features load", () => {
    const plan = derivePlan({ kind: "loading" });
    expect(plan.ready).toBe(false);
    expect(FEATURE_KEYS.every((k) => plan.values[k] === false)).toBe(true);
  });

  it("is ready with every value false when the request failed", () => {
    const plan = derivePlan({ kind: "failed" });
    expect(plan.ready).toBe(true);
    expect(FEATURE_KEYS.every((k) => plan.values[k] === false)).toBe(true);
  });

  it("is empty and ready without a session", () => {
    expect(derivePlan({ kind: "no-session" })).toEqual({ values: {}, ready: true });
  });

  it.each([
    // [name, answer, key, value]
    ["messaging taken as it comes (true)", { messaging: true }, "messaging", true],
    ["messaging taken as it comes (false)", { messaging: false }, "messaging", false],
    ["messaging absent stays absent", {}, "messaging", undefined],
    ["preview absent stays absent", {}, "preview", undefined],
    ["callHandling needs true", { callHandling: "yes" }, "callHandling", false],
    ["callHandling true", { callHandling: true }, "callHandling", true],
    ["callcenter absent is false", {}, "callcenter", false],
    ["eventSubscriptions true", { eventSubscriptions: true }, "eventSubscriptions", true],
    ["callTransferExternal needs callTransfer", { callTransferExternal: true }, "callTransferExternal", false],
    ["callTransferExternal with callTransfer", { callTransferExternal: true, callTransfer: true }, "callTransferExternal", true],
    ["inbox needs callcenter", { inbox: true }, "inbox", false],
    ["inbox absent while callcenter is on", { callcenter: true }, "inbox", false],
    ["inbox with callcenter", { inbox: true, callcenter: true }, "inbox", true],
    ["callcenterIvrSpeech needs callcenterIvr", { callcenter: true, callcenterIvrSpeech: true }, "callcenterIvrSpeech", false],
    ["callcenterIvrSpeech needs callcenter through callcenterIvr", { callcenterIvr: true, callcenterIvrSpeech: true }, "callcenterIvrSpeech", false],
    ["callcenterIvrSpeech with both", { callcenter: true, callcenterIvr: true, callcenterIvrSpeech: true }, "callcenterIvrSpeech", true],
    ["callcenterMonitoring with callcenter", { callcenter: true, callcenterMonitoring: true }, "callcenterMonitoring", true],
  ])("%s", (_name, answer, key, value) => {
    expect(loaded(answer)[key as keyof ReturnType<typeof loaded>]).toBe(value);
  });
});

describe("gates", () => {
  const member = permissionsFor(["agent"]);
  it.each([
    ["no gate", undefined, {}, true],
    ["messaging absent passes", "messaging", {}, true],
    ["messaging false fails", "messaging", { messaging: false }, false],
    ["a gate without a plan value passes", "keyboard-shortcuts", {}, true],
    ["callcenter absent fails", "callcenter", {}, false],
    ["callcenter true passes", "callcenter", { callcenter: true }, true],
    ["backgroundPlayback needs true", "backgroundPlayback", {}, false],
    ["callcenterIvr fails when callHandling is off", "callcenterIvr", { callHandling: false, callcenter: true, callcenterIvr: true }, false],
    ["callcenterIvr passes with callHandling", "callcenterIvr", { callHandling: true, callcenter: true, callcenterIvr: true }, true],
    ["callcenterIvrSpeech fails through its grandparent", "callcenterIvrSpeech", { callHandling: false, callcenter: true, callcenterIvr: true, callcenterIvrSpeech: true }, false],
  ])("%s", (_name, gate, answer, passes) => {
    expect(gatePasses(gate, loaded(answer), member)).toBe(passes);
  });

  it("passes a must-be-on gate only when its value is true", () => {
    expect(gatePasses("preview", loaded({}), member, { mustBeOn: true })).toBe(false);
    expect(gatePasses("preview", loaded({ preview: true }), member, { mustBeOn: true })).toBe(true);
  });

  it("passes a permission gate by the user's permissions", () => {
    expect(gatePasses("perm:members:read", {}, member)).toBe(false);
    expect(gatePasses("perm:members:read", {}, permissionsFor(["Owner"]))).toBe(true);
  });
});

describe("permissions", () => {
  const held = (roles: string[] | null) => PERMISSIONS.filter((p) => permissionsFor(roles).has(p));
  it.each([
    ["owner", ["owner"], PERMISSIONS],
    ["admin in capitals", ["ADMIN"], PERMISSIONS],
    ["supervisor", ["supervisor"], ["agent-status:write", "agent-status:manage", "queues:read", "live:read", "calls:monitor", "team-calls:read", "reports:read"]],
    ["agent", ["agent"], ["agent-status:write", "queues:read"]],
    ["no role", [], ["agent-status:write", "queues:read"]],
  ])("%s", (_name, roles, expected) => {
    expect(held(roles)).toEqual(PERMISSIONS.filter((p) => (expected as readonly string[]).includes(p)));
  });

  it("holds everything without a session", () => {
    expect(permissionsFor(null)).toBe(ALL_PERMISSIONS);
    expect(ALL_PERMISSIONS.has("workspace:admin")).toBe(true);
  });
});
