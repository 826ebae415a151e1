import type { Contact } from "@/contracts/api/contacts.schemas";
import { partyLabels } from "../phone-numbers/phone-number";

// Who calls, as every place that names a caller shows it (the incoming-call sheet, the call stage,
// the desktop's notification and tray): a contact of the workspace before the caller-ID name, the
// number, and the contact's organisation.

export interface CallerName {
  // The name to show first, or null when there is none beyond the number.
  name: string | null;
  number: string;
  organization: string | null;
}

export function callerName(remote: string, displayName: string | undefined, contact: Pick<Contact, "name" | "organizations"> | null): CallerName {
  const { name, number } = partyLabels(contact?.name ?? displayName, remote);
  const organization = contact?.organizations[0]?.name.trim() || null;
  return { name, number, organization };
}

// The caller on one line: "Priya Patel · Northwind Traders", "Ada Lovelace" or "(415) 555-0142".
export function callerLine(caller: CallerName): string {
  const first = caller.name ?? caller.number;
  return caller.organization ? `${first} · ${caller.organization}` : first;
}
