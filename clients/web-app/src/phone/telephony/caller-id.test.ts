import { describe, expect, it } from "vitest";
import { callerNumberInUse, callerNumberText } from "./caller-id";
import type { CallerId } from "@/contracts/api/provisioning.schemas";

const seat = (callerNumber: string | null): CallerId => ({ seatId: "s1", numbers: [], outboundNumberId: callerNumber ? "n1" : null, callerNumber });

describe("the caller number shown", () => {
  it.each<[string, string | null, CallerId | undefined, string]>([
    ["the number the line was handed", "+14155550101", seat(null), "(415) 555-0101"],
    ["the seat's chosen number when the line has none", null, seat("+14155550101"), "(415) 555-0101"],
    ["the line's over the seat's", "+14155550199", seat("+14155550101"), "(415) 555-0199"],
    ["none chosen", null, seat(null), "No caller ID set"],
    ["still loading", null, undefined, "No caller ID set"],
    ["blank texts count as none", " ", seat(" "), "No caller ID set"],
  ])("%s", (_name, line, seatRecord, text) => {
    expect(callerNumberText(callerNumberInUse(line, seatRecord))).toBe(text);
  });
});
