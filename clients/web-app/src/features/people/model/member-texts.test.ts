import { describe, expect, it } from "vitest";
import type { Member } from "@/contracts/api/members.schemas";
import { lineText, primaryRole, roleText, sortMembers } from "./member-texts";

const member = (name: string, primaryOwner = false): Member => ({
  userId: name,
  name,
  email: `${name}@x.test`,
  roles: ["agent"],
  status: "active",
  primaryOwner,
  line: null,
});

describe("member texts", () => {
  it.each([
    [["owner"], "Owner", "owner"],
    [["Supervisor"], "Supervisor", "supervisor"],
    [["agent", "admin"], "Admin", "admin"],
    [["billing"], "billing", "agent"],
    [[], "Member", "agent"],
  ])("names the roles %o", (roles, text, role) => {
    expect(roleText(roles)).toBe(text);
    expect(primaryRole(roles)).toBe(role);
  });

  it.each([
    [null, "No line"],
    [{ seatId: "s", sipUsername: "u", numbers: [] }, "Line without a number"],
    [{ seatId: "s", sipUsername: "u", numbers: [{ id: "n", e164: "+14155550101" }] }, "<+14155550101>"],
  ])("describes the line %o", (line, text) => {
    expect(lineText({ line }, (e164) => `<${e164}>`)).toBe(text);
  });

  it("lists the primary owner first, then by name", () => {
    expect(sortMembers([member("Zoe"), member("Bo"), member("Max", true)]).map((m) => m.name)).toEqual(["Max", "Bo", "Zoe"]);
  });
});
