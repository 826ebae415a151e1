import type { CallSession } from "@/contracts/api/call-sessions.schemas";
import { formatNumberForDisplay as displayNumber, possibleNumber } from "@/shared/phone-numbers/phone-number";

// What "Open search" offers for the text typed so far: a call to the typed number, contacts'
// numbers, recent numbers and pages. Every number is staged in the dialler, never dialled.

export type OmnibarItem =
  | { kind: "number"; id: string; number: string; title: string; subtitle: string }
  | { kind: "page"; id: string; path: string; title: string; subtitle: string };

export interface OmnibarContact {
  id: string;
  name: string;
  phoneNumbers: { e164: string; label?: string | null }[];
}

export interface OmnibarPage {
  label: string;
  path: string;
}

export interface OmnibarGroup {
  label: string;
  items: OmnibarItem[];
}

const MAX_RECENTS = 5;
const MAX_PAGES = 5;

// Numbers typed without a country code are read as North American, as in the dialler.
export function typedNumber(query: string): string | null {
  const text = query.trim();
  if (!/^[+()\d\s.-]{3,}$/.test(text)) return null;
  return possibleNumber(text);
}

function digits(text: string): string {
  return text.replace(/\D/g, "");
}

function matches(query: string, ...texts: (string | null | undefined)[]): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  const qDigits = digits(q);
  return texts.some((t) => {
    if (!t) return false;
    if (t.toLowerCase().includes(q)) return true;
    return qDigits.length >= 3 && digits(t).includes(qDigits);
  });
}

function remoteNumber(call: CallSession): string | null {
  return call.direction === "inbound" ? call.callerNumber : call.calleeNumber;
}

export function omnibarGroups(query: string, sources: { contacts: OmnibarContact[]; recents: CallSession[]; pages: OmnibarPage[] }): OmnibarGroup[] {
  const groups: OmnibarGroup[] = [];
  const typed = typedNumber(query);
  if (typed) {
    groups.push({
      label: "Number",
      items: [{ kind: "number", id: `typed:${typed}`, number: typed, title: displayNumber(typed), subtitle: "Put in the dialler" }],
    });
  }

  const contactItems: OmnibarItem[] = sources.contacts.flatMap((contact) =>
    contact.phoneNumbers.map((phone) => ({
      kind: "number" as const,
      id: `contact:${contact.id}:${phone.e164}`,
      number: phone.e164,
      title: contact.name,
      subtitle: [displayNumber(phone.e164), phone.label].filter(Boolean).join(" · "),
    })),
  );
  if (contactItems.length > 0) groups.push({ label: "Contacts", items: contactItems });

  const seen = new Set<string>();
  const recentItems: OmnibarItem[] = [];
  for (const call of sources.recents) {
    const number = remoteNumber(call);
    if (!number || seen.has(number) || !matches(query, number, call.remoteName)) continue;
    seen.add(number);
    recentItems.push({
      kind: "number",
      id: `recent:${number}`,
      number,
      title: call.remoteName ?? displayNumber(number),
      subtitle: call.remoteName ? displayNumber(number) : "Recent call",
    });
    if (recentItems.length === MAX_RECENTS) break;
  }
  if (recentItems.length > 0) groups.push({ label: "Recent numbers", items: recentItems });

  const pageItems: OmnibarItem[] = sources.pages
    .filter((page) => query.trim() !== "" && matches(query, page.label))
    .slice(0, MAX_PAGES)
    .map((page) => ({ kind: "page", id: `page:${page.path}`, path: page.path, title: page.label, subtitle: "Open page" }));
  if (pageItems.length > 0) groups.push({ label: "Pages", items: pageItems });
  return groups;
}
