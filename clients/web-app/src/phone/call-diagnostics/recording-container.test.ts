import { describe, expect, it } from "vitest";
import { chooseContainer, segmentFileName } from "./recording-container";

describe("the recordings' container", () => {
  it.each([
    ["newer Chromium", ["audio/mp4", "audio/webm;codecs=opus", "audio/webm"], "audio/mp4"],
    ["Chromium 102", ["audio/webm;codecs=opus", "audio/webm"], "audio/webm;codecs=opus"],
    ["WebM without a codec name", ["audio/webm"], "audio/webm"],
    ["Ogg only", ["audio/ogg;codecs=opus"], "audio/ogg;codecs=opus"],
    ["none of them", ["audio/wav"], null],
  ])("takes the first supported for %s", (_name, supported, chosen) => {
    expect(chooseContainer((type) => supported.includes(type))).toBe(chosen);
  });

  it("leaves the choice to the browser without a way to ask", () => {
    expect(chooseContainer(undefined)).toBeNull();
  });

  it.each([
    ["outgoing", 0, "audio/mp4", "outgoing-0.m4a"],
    ["incoming", 1, "audio/webm;codecs=opus", "incoming-1.webm"],
    ["outgoing", 2, "audio/ogg;codecs=opus", "outgoing-2.ogg"],
    ["incoming", 3, "", "incoming-3.webm"],
  ] as const)("names segment %s %i of %s %s", (direction, number, type, name) => {
    expect(segmentFileName(direction, number, type)).toBe(name);
  });
});
