import { describe, expect, it } from "vitest";
import { liveAppCommand } from "@/shared/realtime/realtime-provider";
import { type AppCommand, appCommandPayloadSchema } from "@/contracts/api/realtime.schemas";
import { isolated } from "@/shared/text/outside-text";
import { CALL_NOT_OPENED, SeenCommands, commandAction } from "./app-command";

const NOW = Date.parse("2026-03-02T15:00:00Z");
const base = {
  commandId: "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  issuedAt: "2026-03-02T14:59:50Z",
  expiresAt: "2026-03-02T15:01:00Z",
  clientName: "Claude",
};
const command = (what: AppCommand["command"], extra: Partial<AppCommand> = {}): AppCommand => ({ ...base, command: what, ...extra });

describe("app command checks", () => {
  it.each<[string, Record<string, unknown>, boolean]>([
    ["a navigate command", {}, true],
    ["a command id that is no UUID", { commandId: "cmd-1" }, false],
    ["an empty client name", { clientName: "" }, false],
    ["a client name of one character", { clientName: "C" }, true],
    ["a client name of 120 characters", { clientName: "c".repeat(120) }, true],
    ["a client name of 121 characters", { clientName: "c".repeat(121) }, false],
    ["no expiry", { expiresAt: undefined }, false],
    ["an expiry that is no time", { expiresAt: "soon" }, false],
    ["an unknown view", { command: { kind: "navigate", view: "admin" } }, false],
    ["an unknown kind", { command: { kind: "hang_up" } }, false],
    ["a number of 7 digits", { command: { kind: "prepare_call", number: "+1415555" } }, true],
    ["a number of 15 digits", { command: { kind: "prepare_call", number: "+141555501421234" } }, true],
    ["a number of 6 digits", { command: { kind: "prepare_call", number: "+141555" } }, false],
    ["a number of 16 digits", { command: { kind: "prepare_call", number: "+1415555014212345" } }, false],
    ["a number whose first digit is 0", { command: { kind: "prepare_call", number: "+04155550142" } }, false],
    ["a number without the plus", { command: { kind: "prepare_call", number: "14155550142" } }, false],
    ["a number with spaces", { command: { kind: "prepare_call", number: "+1 415 555 0142" } }, false],
  ])("%s", (_name, change, valid) => {
    const payload = { ...base, command: { kind: "navigate", view: "contacts" }, ...change };
    expect(appCommandPayloadSchema.safeParse(payload).success).toBe(valid);
  });

  it.each([
    ["expires in a second", NOW + 1000, true],
    ["expires now", NOW, false],
    ["expired a minute ago", NOW - 60_000, false],
  ])("a command that %s is taken only while it lasts", (_name, expiresAt, taken) => {
    const payload = { ...base, expiresAt: new Date(expiresAt).toISOString(), command: { kind: "navigate", view: "phone" } };
    expect(liveAppCommand({ type: "agent_control.app_command", payload }, NOW) !== null).toBe(taken);
    expect(commandAction(command({ kind: "navigate", view: "phone" }, { expiresAt: new Date(expiresAt).toISOString() }), NOW).kind).toBe(taken ? "navigate" : "ignore");
  });
});

describe("what an app command does", () => {
  it.each<[string, AppCommand["command"], ReturnType<typeof commandAction>]>([
    ["phone", { kind: "navigate", view: "phone" }, { kind: "navigate", path: "/phone", text: `${isolated("Claude")} opened Phone` }],
    ["contacts", { kind: "navigate", view: "contacts" }, { kind: "navigate", path: "/contacts", text: `${isolated("Claude")} opened Contacts` }],
    ["a contact", { kind: "navigate", view: "contact", id: "ct_1/2" }, { kind: "navigate", path: "/contacts/ct_1%2F2", text: `${isolated("Claude")} opened Contact` }],
    ["settings", { kind: "navigate", view: "settings" }, { kind: "navigate", path: "/settings/account", text: `${isolated("Claude")} opened Settings` }],
    ["a call", { kind: "navigate", view: "call", id: "cs_9" }, { kind: "navigate", path: "/phone?call=cs_9", text: `${isolated("Claude")} opened Call detail` }],
    ["a call without its id", { kind: "navigate", view: "call" }, { kind: "fail", text: CALL_NOT_OPENED }],
    ["a contact without its id", { kind: "navigate", view: "contact" }, { kind: "ignore", reason: "no contact id" }],
    [
      "a prepared call",
      { kind: "prepare_call", number: "+14155550142", contactId: "ct_7" },
      { kind: "prepare-call", number: "+14155550142", contactId: "ct_7", clientName: "Claude", commandId: base.commandId, expiresAt: Date.parse(base.expiresAt) },
    ],
  ])("%s", (_name, what, action) => {
    expect(commandAction(command(what), NOW)).toEqual(action);
  });

  it("acts on a command delivered twice once", () => {
    const seen = new SeenCommands(2);
    expect(seen.first("a")).toBe(true);
    expect(seen.first("a")).toBe(false);
    expect(seen.first("b")).toBe(true);
    expect(seen.first("c")).toBe(true);
    // The oldest falls out of memory.
    expect(seen.first("a")).toBe(true);
  });
});
