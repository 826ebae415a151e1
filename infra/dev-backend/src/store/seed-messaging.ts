import { addMessage, messaging } from "../routes/messaging";
import type { Store, UserRecord } from "./store";

// Text conversations of the demo workspace: each person's own line with the key contacts, and the
// team's shared support line with a few customers, one of whom opted out.

export const SUPPORT_LINE = { e164: "+14155550110", label: "Support line" };
export const OPTED_OUT_NUMBER = "+16465550199";

type Script = Array<[direction: "in" | "out", minutesAgo: number, body: string]>;

const OWN_THREADS: Array<{ with: string; script: Script; unread?: boolean }> = [
  {
    with: "+14155550142",
    script: [
      ["in", 2900, "Hi! Could you send over the updated quote for the spring order?"],
      ["out", 2890, "Of course — I'll have it to you by end of day."],
      ["out", 2500, "Sent. Let me know if the quantities look right."],
      ["in", 95, "Thanks, got it. Can we move delivery to the 14th?"],
    ],
    unread: true,
  },
  {
    with: "+12125550187",
    script: [
      ["out", 4300, "Reminder: your team's onboarding call is tomorrow at 10."],
      ["in", 4280, "Perfect, we'll be there."],
      ["in", 1500, "Running 5 minutes late, sorry!"],
      ["out", 1496, "No problem, see you soon."],
    ],
  },
  {
    with: "+13125550119",
    script: [
      ["in", 600, "Is the office open on Saturday?"],
      ["out", 590, "We're open 9 to 1 on Saturdays."],
    ],
  },
];

const SHARED_THREADS: Array<{ with: string; script: Script; unread?: boolean }> = [
  {
    with: "+16175550163",
    script: [
      ["in", 200, "The pallet scanner at dock 3 isn't syncing again."],
      ["out", 190, "Sorry about that — can you restart it and tell us the code on screen?"],
      ["in", 30, "It says E-42."],
    ],
    unread: true,
  },
  {
    with: OPTED_OUT_NUMBER,
    script: [
      ["out", 9000, "Your appointment is confirmed for Monday at 3 pm."],
      ["in", 8990, "STOP"],
    ],
  },
];

function at(store: Store, minutesAgo: number): string {
  return new Date(store.now() - minutesAgo * 60_000).toISOString();
}

export function seedMessaging(store: Store, workspaceId: string, people: UserRecord[], customers: readonly string[]): void {
  const data = messaging(store);
  const support = { id: store.newId("snd"), workspaceId, ...SUPPORT_LINE };
  data.sharedSenders.set(support.id, support);
  data.optedOut.add(`${workspaceId} ${OPTED_OUT_NUMBER}`);

  const play = (sender: { id: string; e164: string }, counterpart: string, script: Script, author: UserRecord, unread: boolean) => {
    let conversation;
    for (const [direction, minutes, body] of script) {
      ({ conversation } = addMessage(store, workspaceId, sender, counterpart, {
        direction: direction === "in" ? "inbound" : "outbound",
        body,
        bodyRemovedAt: null,
        status: direction === "in" ? "received" : "delivered",
        authorId: direction === "out" ? author.id : null,
        createdAt: at(store, minutes),
      }));
    }
    if (!conversation) return;
    // Read up to the last message, or up to the one before it for an unread thread.
    const read = at(store, (script[script.length - (unread ? 2 : 1)]?.[1] ?? 0));
    for (const person of people) conversation.readAt.set(person.id, read);
  };

  for (const person of people) {
    const own = [...store.numbers.values()].find((n) => n.workspaceId === workspaceId && n.assignedUserId === person.id);
    if (!own) continue;
    for (const thread of OWN_THREADS) play(own, thread.with, thread.script, person, thread.unread ?? false);
  }
  const first = people[0];
  if (!first) return;
  for (const thread of SHARED_THREADS) play(support, thread.with, thread.script, first, thread.unread ?? false);
  // A few more customers on the shared line, to fill the list.
  customers.slice(0, 8).forEach((number, i) =>
    play(support, number, [["in", 3000 + i * 700, "Do you have availability next week?"], ["out", 2990 + i * 700, "We do — what day works best?"]], first, false),
  );
}
