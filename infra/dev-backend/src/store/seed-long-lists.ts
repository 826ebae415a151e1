import { callcenterOf } from "../callcenter/callcenter-store";
import { callDetails } from "../routes/call-details";
import { FIRST, LAST } from "./seed-contacts";
import { INBOX, MAIN_LINE } from "./seed-inbox";
import type { Store } from "./store";

// Long lists on request (the benchmarks' and tests' "large workspace"), besides its address book:
// missed calls and voicemails in the main line's shared box, more people, more numbers and more
// queues. Every number is its own, in 555-01xx ranges of area codes 201-229, which no other seed uses.
export interface LongLists {
  missedCalls: number;
  members: number;
  numbers: number;
  queues: number;
}

export function seedLongLists(store: Store, workspaceId: string, count: LongLists): void {
  let serial = 0;
  const nextNumber = () => {
    const e164 = `+1${201 + Math.floor(serial / 99)}5550${String(101 + (serial % 99)).padStart(3, "0")}`;
    serial += 1;
    return e164;
  };
  const personName = (i: number) => `${FIRST[i % FIRST.length] as string} ${LAST[Math.floor(i / FIRST.length) % LAST.length] as string} ${Math.floor(i / (FIRST.length * LAST.length)) + 1}`;

  const data = callDetails(store);
  const box = [...data.mailboxes.values()].find((m) => m.workspaceId === workspaceId && m.e164 === MAIN_LINE.e164);
  const sample = INBOX.find((seed) => seed.voicemail)?.voicemail;
  // Older than the demo's own, a minute apart; every fourth left a voicemail.
  const oldest = store.now() - 2 * 24 * 3600 * 1000;
  for (let i = 0; box && i < count.missedCalls; i++) {
    const started = oldest - i * 60_000;
    const voicemail = i % 4 === 3 && sample ? sample : null;
    const id = store.newId("cs");
    store.callSessions.set(id, {
      id,
      workspaceId,
      userId: "",
      providerCallId: `many-${id}`,
      direction: "inbound",
      fromNumber: nextNumber(),
      toNumber: box.e164,
      status: voicemail ? "voicemail" : "missed",
      startedAt: new Date(started).toISOString(),
      answeredAt: null,
      endedAt: new Date(started + 25_000).toISOString(),
      durationSeconds: null,
      contactId: null,
    });
    data.followups.set(id, { mailboxId: box.id, claimedBy: null, claimedAt: null, handledBy: null, handledAt: null });
    if (voicemail) data.voicemails.set(id, { ...voicemail, listenedAt: new Map() });
  }

  for (let i = 0; i < count.members; i++) {
    const id = store.newId("usr");
    const name = personName(i);
    store.users.set(id, { id, workspaceId, email: `${name.toLowerCase().replace(/[^a-z0-9]+/g, ".")}.${id}@members.example`, name, roles: ["agent"], passwordHash: null });
  }

  for (let i = 0; i < count.numbers; i++) {
    const id = store.newId("num");
    store.numbers.set(id, { id, workspaceId, e164: nextNumber(), label: `Line ${i + 1}`, assignedUserId: null });
  }

  const centre = callcenterOf(store, workspaceId);
  for (let i = 0; i < count.queues; i++) {
    const id = store.newId("q");
    const name = `${LAST[i % LAST.length] as string} ${["Sales", "Support", "Billing", "Returns", "Bookings", "Claims"][Math.floor(i / LAST.length) % 6] as string} ${Math.floor(i / (LAST.length * 6)) + 1}`;
    centre.queues.set(id, { id, name, strategy: "ring_all", maxWaitSeconds: 600, wrapUpSeconds: 60, dispositionSetId: null, wrapUpFormId: null, memberUserIds: [], retired: false });
  }
}
