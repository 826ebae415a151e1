import { describe, expect, it } from "vitest";
import { matchContact, matchKey } from "./contact-match";
import type { Contact } from "@/contracts/api/contacts.schemas";

const contact = (id: string, name: string, ...numbers: string[]): Contact => ({
  id,
  name,
  email: null,
  notes: null,
  phoneNumbers: numbers.map((e164, i) => ({ id: `${id}-${i}`, e164, label: "mobile" })),
  organizations: [],
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
});

describe("the caller lookup", () => {
  it.each<[string, string | null | undefined, string | null]>([
    ["E.164", "+14155550142", "+14155550142"],
    ["ten North American digits", "4155550142", "+14155550142"],
    ["eleven digits with the 1", "14155550142", "+14155550142"],
    ["as people write it", "(415) 555-0142", "+14155550142"],
    ["a SIP address", "sip:+14155550142@sip.telnyx.com", "+14155550142"],
    ["a SIP address with a national number", "sip:4155550142@10.0.0.1;transport=udp", "+14155550142"],
    ["another country", "+442079460958", "+442079460958"],
    ["a withheld number", "anonymous", null],
    ["an emergency number", "911", null],
    ["an extension", "204", null],
    ["nothing", "", null],
    ["no call", undefined, null],
  ])("looks up %s", (_name, remote, key) => {
    expect(matchKey(remote)).toBe(key);
  });

  it.each<[string, Contact[], string | null]>([
    ["the contact that has the number", [contact("a", "Priya Patel", "+14155550142")], "a"],
    ["none when no answer has the exact number", [contact("a", "Priya Patel", "+14155550143")], null],
    ["none without answers", [], null],
    ["the first by name when several have it", [contact("z", "Zoe", "+14155550142"), contact("b", "Ben", "+16175550100", "+14155550142")], "b"],
  ])("matches %s", (_name, candidates, id) => {
    expect(matchContact("+14155550142", candidates)?.id ?? null).toBe(id);
  });
});
