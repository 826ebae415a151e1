import type { ContactRecord, OrganizationRecord, PhoneLabel, Store } from "./store";

// The demo workspace's address book: a few well-known contacts that the seeded calls, threads and
// voicemails refer to, organisations, and a few hundred more people made from name lists. Every
// number is in a 555-01xx range, which is never assigned to anyone.

export const ORGANIZATIONS = [
  { name: "Northwind Traders", domain: "northwind.example", main: "+14155550100" },
  { name: "Contoso Dental", domain: "contosodental.example", main: "+12125550100" },
  { name: "Fabrikam Logistics", domain: "fabrikam.example", main: "+16175550100" },
  { name: "Adventure Works Cycles", domain: "adventure-works.example", main: "+15035550100" },
  { name: "Tailspin Toys", domain: "tailspintoys.example", main: "+12065550100" },
  { name: "Wide World Importers", domain: "wideworldimporters.example", main: "+13055550100" },
  { name: "Litware Legal", domain: "litware.example", main: "+12025550100" },
  { name: "Proseware Health", domain: "proseware.example", main: "+16125550100" },
  { name: "Coho Winery", domain: "cohowinery.example", main: "+17075550100" },
  { name: "Fourth Coffee", domain: "fourthcoffee.example", main: "+15125550100" },
  { name: "Woodgrove Bank", domain: "woodgrovebank.example", main: "+17205550100" },
  { name: "Alpine Ski House", domain: "alpineskihouse.example", main: "+13035550100" },
] as const;

// The contacts the seeded calls, conversations and voicemails are with.
export const KEY_CONTACTS = [
  { name: "Priya Patel", organization: "Northwind Traders", role: "Purchasing lead", e164: "+14155550142", email: "priya.patel@northwind.example" },
  { name: "Marcus Chen", organization: "Contoso Dental", role: "Office manager", e164: "+12125550187", email: "marcus@contosodental.example" },
  { name: "Elena García", organization: null, role: null, e164: "+13125550119", email: "elena.garcia@mail.example" },
  { name: "Tom Okafor", organization: "Fabrikam Logistics", role: "Dispatch", e164: "+16175550163", email: "t.okafor@fabrikam.example" },
] as const;

export const FIRST = [
  "Aaliyah", "Ben", "Carla", "Dmitri", "Eve", "Farah", "Gabriel", "Hana", "Ivan", "Jasmine", "Kenji", "Lena",
  "Mateo", "Nadia", "Omar", "Paula", "Quinn", "Rosa", "Samir", "Tara", "Umar", "Vera", "Wes", "Ximena", "Yusuf", "Zoe",
];
export const LAST = [
  "Abbott", "Baptiste", "Castillo", "Dubois", "Eriksen", "Fischer", "Gonzalez", "Hughes", "Iyer", "Jensen", "Kowalski",
  "Lindqvist", "Moreau", "Nakamura", "O'Brien", "Petrov", "Quintero", "Rossi", "Schmidt", "Tanaka",
];
const AREA_CODES = ["415", "212", "617", "503", "206", "305", "202", "612", "707", "512", "720", "303", "646", "312", "404"];
const LABELS: PhoneLabel[] = ["mobile", "work", "mobile", "home", "mobile", "work"];

export const GENERATED_CONTACTS = 312;

export interface SeededContacts {
  /** The ids of KEY_CONTACTS, in order. */
  keyContactIds: string[];
  organizationIds: Map<string, string>;
  /** The first number of each generated contact, in order. */
  generatedNumbers: string[];
}

export function seedContacts(store: Store, workspaceId: string, reserved: readonly string[] = []): SeededContacts {
  const created = new Date(store.now() - 90 * 24 * 3600 * 1000).toISOString();
  const organizationIds = new Map<string, string>();
  for (const org of ORGANIZATIONS) {
    const record: OrganizationRecord = {
      id: store.newId("org"),
      workspaceId,
      name: org.name,
      domain: org.domain,
      phoneNumbers: [{ id: store.newId("pn"), e164: org.main, label: "main" }],
      createdAt: created,
      updatedAt: created,
    };
    store.organizations.set(record.id, record);
    organizationIds.set(org.name, record.id);
  }

  const add = (contact: Omit<ContactRecord, "id" | "workspaceId" | "createdAt" | "updatedAt">): string => {
    const id = store.newId("ct");
    store.contacts.set(id, { id, workspaceId, createdAt: created, updatedAt: created, ...contact });
    return id;
  };

  const keyContactIds = KEY_CONTACTS.map((c) =>
    add({
      name: c.name,
      email: c.email,
      notes: null,
      phoneNumbers: [{ id: store.newId("pn"), e164: c.e164, label: "work" }],
      organizations: c.organization ? [{ organizationId: organizationIds.get(c.organization) as string, role: c.role }] : [],
    }),
  );

  const taken = new Set<string>([...reserved, ...KEY_CONTACTS.map((c) => c.e164), ...ORGANIZATIONS.map((o) => o.main)]);
  const orgNames = [...organizationIds.keys()];
  const generatedNumbers: string[] = [];
  for (let i = 0; i < GENERATED_CONTACTS; i++) {
    const first = FIRST[i % FIRST.length] as string;
    const last = LAST[Math.floor(i / FIRST.length) % LAST.length] as string;
    const numbers: ContactRecord["phoneNumbers"] = [];
    for (let n = 0; n < (i % 7 === 0 ? 2 : 1); n++) {
      // Walk the 555-0101…0199 numbers of each area code in turn, skipping the ones in use.
      let k = i * 2 + n;
      let e164: string;
      do {
        const area = AREA_CODES[k % AREA_CODES.length] as string;
        const line = 101 + (Math.floor(k / AREA_CODES.length) % 99);
        e164 = `+1${area}5550${String(line).padStart(3, "0")}`;
        k += 1;
      } while (taken.has(e164));
      taken.add(e164);
      numbers.push({ id: store.newId("pn"), e164, label: LABELS[(i + n) % LABELS.length] as PhoneLabel });
    }
    generatedNumbers.push((numbers[0] as { e164: string }).e164);
    const org = i % 3 === 0 ? null : (orgNames[i % orgNames.length] as string);
    const orgDomain = org ? ORGANIZATIONS.find((o) => o.name === org)?.domain : null;
    const local = `${first}.${last}`.toLowerCase().replace(/[^a-z.]/g, "");
    add({
      name: `${first} ${last}`,
      email: i % 4 === 3 ? null : `${local}@${orgDomain ?? "mail.example"}`,
      notes: null,
      phoneNumbers: numbers,
      organizations: org ? [{ organizationId: organizationIds.get(org) as string, role: null }] : [],
    });
  }
  return { keyContactIds, organizationIds, generatedNumbers };
}

// A large address book on request (the benchmarks' "large workspace"): `contacts` more people
// and `organizations` more organisations made from the same name lists, every number its own in a
// 555-01xx range of an area code not used above.
export function seedManyContacts(store: Store, workspaceId: string, count: { contacts: number; organizations: number }): void {
  const created = new Date(store.now() - 30 * 24 * 3600 * 1000).toISOString();
  const taken = new Set([...store.contacts.values(), ...store.organizations.values()].flatMap((r) => r.phoneNumbers.map((n) => n.e164)));
  // Area codes 230-999 without the N11 service codes and without those of the demo book.
  let serial = 0;
  const nextNumber = (): string => {
    for (;;) {
      const area = 230 + (Math.floor(serial / 99) % 770);
      const e164 = `+1${area}5550${String(101 + (serial % 99)).padStart(3, "0")}`;
      serial += 1;
      if (area % 100 === 11 || AREA_CODES.includes(String(area)) || taken.has(e164)) continue;
      taken.add(e164);
      return e164;
    }
  };
  const organizationIds: string[] = [];
  for (let i = 0; i < count.organizations; i++) {
    const id = store.newId("org");
    const name = `${LAST[i % LAST.length]} ${["Partners", "Supply", "Clinic", "Studio", "Freight", "Labs"][Math.floor(i / LAST.length) % 6]} ${Math.floor(i / (LAST.length * 6)) + 1}`;
    store.organizations.set(id, {
      id,
      workspaceId,
      name,
      domain: `${name.toLowerCase().replace(/[^a-z0-9]+/g, "-")}.example`,
      phoneNumbers: [{ id: store.newId("pn"), e164: nextNumber(), label: "main" }],
      createdAt: created,
      updatedAt: created,
    });
    organizationIds.push(id);
  }
  for (let i = 0; i < count.contacts; i++) {
    const first = FIRST[i % FIRST.length] as string;
    const last = LAST[Math.floor(i / FIRST.length) % LAST.length] as string;
    const id = store.newId("ct");
    const organizationId = organizationIds.length > 0 && i % 3 !== 0 ? organizationIds[i % organizationIds.length] : undefined;
    store.contacts.set(id, {
      id,
      workspaceId,
      name: `${first} ${last} ${Math.floor(i / (FIRST.length * LAST.length)) + 1}`,
      email: i % 4 === 3 ? null : `${first}.${last}.${i}@mail.example`.toLowerCase().replace(/[^a-z0-9.@]/g, ""),
      notes: null,
      phoneNumbers: [{ id: store.newId("pn"), e164: nextNumber(), label: LABELS[i % LABELS.length] as PhoneLabel }],
      organizations: organizationId ? [{ organizationId, role: null }] : [],
      createdAt: created,
      updatedAt: created,
    });
  }
}
