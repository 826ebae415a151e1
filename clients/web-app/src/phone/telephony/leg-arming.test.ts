import { describe, expect, it } from "vitest";
import { constantTimeEqual, isConsultLeg, isMonitorLeg, silenceWav } from "./leg-arming";

const NOW = 1_700_000_000_000;

describe("consult leg tokens", () => {
  const token = `tr_1.${NOW}.sig`;
  const arming = { transferId: "t-1", mode: "warm" as const, routedCallKey: "rk-1", consultToken: token };
  const headers = (value: string, key = "rk-1") => [
    { name: "X-Velmara-Transfer", value },
    { name: "x-velmara-call", value: key },
  ];

  it.each([
    ["the token and the routed call key, at once", arming, headers(` ${token} `), NOW, true],
    ["29 s after the token's time", arming, headers(token), NOW + 29_000, true],
    ["30 s after the token's time", arming, headers(token), NOW + 30_000, true],
    ["31 s after the token's time", arming, headers(token), NOW + 31_000, false],
    ["another token", arming, headers(`tr_1.${NOW}.sih`), NOW, false],
    ["a longer token", arming, headers(`${token}x`), NOW, false],
    ["another routed call", arming, headers(token, "rk-2"), NOW, false],
    ["no routed call header", arming, [{ name: "X-Velmara-Transfer", value: token }], NOW, false],
    ["a blind transfer", { ...arming, mode: "blind" as const }, headers(token), NOW, false],
    ["no consult token", { ...arming, consultToken: undefined }, headers(token), NOW, false],
    ["nothing armed", null, headers(token), NOW, false],
    ["a token without a time", { ...arming, consultToken: "tr_1.soon.sig" }, headers("tr_1.soon.sig"), NOW, false],
  ])("%s", (_name, armed, given, now, expected) => {
    expect(isConsultLeg(armed, given, now)).toBe(expected);
  });
});

describe("monitor leg tokens", () => {
  const token = `mon_1.${NOW + 60_000}.c2ln`;
  const arming = { monitorId: "mon_1", monitorToken: token };
  const header = (value: string) => [{ name: "X-Velmara-Monitor", value }];

  it.each([
    ["the token, before it expires", arming, header(token), NOW, true],
    ["the token in a header of another case", arming, [{ name: "x-velmara-monitor", value: token }], NOW, true],
    ["an expired token", arming, header(token), NOW + 60_000, false],
    ["two monitor headers", arming, [...header(token), ...header(token)], NOW, false],
    ["no monitor header", arming, [], NOW, false],
    ["a token of four parts", { ...arming, monitorToken: `${token}.x` }, header(`${token}.x`), NOW, false],
    ["a token of another monitor", { monitorId: "mon_2", monitorToken: token }, header(token), NOW, false],
    ["a token without a signature", { ...arming, monitorToken: `mon_1.${NOW + 60_000}.` }, header(`mon_1.${NOW + 60_000}.`), NOW, false],
    ["a token whose expiry is no integer", { ...arming, monitorToken: "mon_1.1e20.sig" }, header("mon_1.1e20.sig"), NOW, false],
    ["a header that differs from the armed token", arming, header(`mon_1.${NOW + 60_000}.c2lm`), NOW, false],
    ["nothing armed", null, header(token), NOW, false],
  ])("%s", (_name, armed, given, now, expected) => {
    expect(isMonitorLeg(armed, given, now)).toBe(expected);
  });
});

describe("constant-time comparison", () => {
  it.each([
    ["abc", "abc", true],
    ["abc", "abd", false],
    ["abc", "ab", false],
    ["", "", true],
    ["", "a", false],
  ])("%j and %j", (a, b, expected) => {
    expect(constantTimeEqual(a, b)).toBe(expected);
  });
});

describe("the priming sound", () => {
  it("is 100 ms of 16-bit mono silence at 8 kHz in 1,644 bytes", () => {
    const wav = silenceWav();
    const view = new DataView(wav.buffer);
    expect(wav.byteLength).toBe(1644);
    expect(String.fromCharCode(...wav.slice(0, 4), ...wav.slice(8, 12))).toBe("RIFFWAVE");
    expect([view.getUint16(22, true), view.getUint32(24, true), view.getUint16(34, true), view.getUint32(40, true)]).toEqual([1, 8000, 16, 1600]);
    expect(wav.slice(44).every((byte) => byte === 0)).toBe(true);
  });
});
