import type { AppCommand } from "@/contracts/api/realtime.schemas";
import { isolated } from "@/shared/text/outside-text";

// What an agent client's command does in the open application.

export const CALL_NOT_OPENED = "This call could not be opened.";

const PLACES = {
  phone: "Phone",
  contacts: "Contacts",
  contact: "Contact",
  settings: "Settings",
  call: "Call detail",
} as const;

export type CommandAction =
  | { kind: "navigate"; path: string; text: string }
  | { kind: "prepare-call"; number: string; contactId: string | null; clientName: string; commandId: string; expiresAt: number }
  | { kind: "fail"; text: string }
  | { kind: "ignore"; reason: string };

/** The text shown when a client opened a place: "<client> opened Contact". */
export function openedText(clientName: string, view: keyof typeof PLACES): string {
  return `${isolated(clientName)} opened ${PLACES[view]}`;
}

export function commandAction(command: AppCommand, now: number): CommandAction {
  const expiresAt = Date.parse(command.expiresAt);
  if (!(expiresAt > now)) return { kind: "ignore", reason: "expired" };
  const { command: what, clientName } = command;
  if (what.kind === "prepare_call") {
    return { kind: "prepare-call", number: what.number, contactId: what.contactId ?? null, clientName, commandId: command.commandId, expiresAt };
  }
  const id = what.id ? encodeURIComponent(what.id) : null;
  switch (what.view) {
    case "phone":
      return { kind: "navigate", path: "/phone", text: openedText(clientName, "phone") };
    case "contacts":
      return { kind: "navigate", path: "/contacts", text: openedText(clientName, "contacts") };
    case "settings":
      return { kind: "navigate", path: "/settings/account", text: openedText(clientName, "settings") };
    case "contact":
      return id ? { kind: "navigate", path: `/contacts/${id}`, text: openedText(clientName, "contact") } : { kind: "ignore", reason: "no contact id" };
    case "call":
      return id ? { kind: "navigate", path: `/phone?call=${id}`, text: openedText(clientName, "call") } : { kind: "fail", text: CALL_NOT_OPENED };
  }
}

/** Remembers the commands already carried out, so that one delivered twice acts once. */
export class SeenCommands {
  private readonly seen: string[] = [];
  constructor(private readonly limit = 200) {}

  /** True the first time a command id is offered. */
  first(commandId: string): boolean {
    if (this.seen.includes(commandId)) return false;
    this.seen.push(commandId);
    if (this.seen.length > this.limit) this.seen.shift();
    return true;
  }
}
