import { callDetails } from "../routes/call-details";
import type { CallSessionRecord, Store, UserRecord } from "./store";

// The team's shared boxes of the demo workspace (the main line and support), with voicemails that
// have short spoken audio and missed calls, some already claimed or handled; and, for each person,
// their last call with Priya Patel recorded and transcribed.

export const MAIN_LINE = { name: "Main line", e164: "+14155550120" };
export const SUPPORT_BOX = { name: "Support", e164: "+14155550110" };

const PRIYA = "+14155550142";

interface InboxSeed {
  box: "main" | "support";
  from: string;
  minutesAgo: number;
  voicemail?: { file: string; durationSeconds: number };
  claimedBy?: "supervisor" | "owner";
  handledBy?: "owner";
}

export const INBOX: InboxSeed[] = [
  { box: "main", from: PRIYA, minutesAgo: 25, voicemail: { file: "voicemail-1.wav", durationSeconds: 7.6 } },
  { box: "main", from: "+13125550119", minutesAgo: 40 },
  { box: "main", from: "+12125550187", minutesAgo: 125, voicemail: { file: "voicemail-2.wav", durationSeconds: 7.5 }, claimedBy: "supervisor" },
  { box: "support", from: "+17075550144", minutesAgo: 190 },
  { box: "support", from: "+15035550133", minutesAgo: 300, voicemail: { file: "voicemail-3.wav", durationSeconds: 6.4 } },
  { box: "support", from: "+16175550163", minutesAgo: 1500, voicemail: { file: "voicemail-4.wav", durationSeconds: 6.9 }, claimedBy: "owner", handledBy: "owner" },
  { box: "main", from: "+12065550188", minutesAgo: 1700, claimedBy: "owner", handledBy: "owner" },
];

export const RECORDING = {
  file: "recording-1.wav",
  durationSeconds: 21.3,
  language: "en-US",
  segments: [
    { speaker: "agent" as const, startMs: 0, endMs: 5003, text: "Thanks for calling Velmara Demo, this is Alex. How can I help?" },
    { speaker: "caller" as const, startMs: 5403, endMs: 11040, text: "Hi Alex, it's Priya. I wanted to confirm the delivery date for our order." },
    { speaker: "agent" as const, startMs: 11440, endMs: 16677, text: "Sure. It is scheduled for the twelfth. Would the fourteenth suit you better?" },
    { speaker: "caller" as const, startMs: 17078, endMs: 20906, text: "Yes, the fourteenth would be perfect. Thank you!" },
  ],
};

export function seedInbox(store: Store, workspaceId: string, people: { owner: UserRecord; supervisor: UserRecord; agent: UserRecord }): void {
  const data = callDetails(store);
  const boxes = {
    main: { id: store.newId("mbx"), workspaceId, ...MAIN_LINE },
    support: { id: store.newId("mbx"), workspaceId, ...SUPPORT_BOX },
  };
  data.mailboxes.set(boxes.main.id, boxes.main);
  data.mailboxes.set(boxes.support.id, boxes.support);

  for (const seed of INBOX) {
    const started = store.now() - seed.minutesAgo * 60_000;
    const ring = seed.voicemail ? 20 : 25;
    const id = store.newId("cs");
    // A shared box's call belongs to no one person until someone claims it.
    const record: CallSessionRecord = {
      id,
      workspaceId,
      userId: "",
      providerCallId: `demo-${id}`,
      direction: "inbound",
      fromNumber: seed.from,
      toNumber: boxes[seed.box].e164,
      status: seed.voicemail ? "voicemail" : "missed",
      startedAt: new Date(started).toISOString(),
      answeredAt: null,
      endedAt: new Date(started + (ring + (seed.voicemail?.durationSeconds ?? 0)) * 1000).toISOString(),
      durationSeconds: null,
      contactId: null,
    };
    store.callSessions.set(id, record);
    const claimer = seed.claimedBy ? people[seed.claimedBy] : null;
    const handler = seed.handledBy ? people[seed.handledBy] : null;
    const at = (minutes: number) => new Date(started + minutes * 60_000).toISOString();
    data.followups.set(id, {
      mailboxId: boxes[seed.box].id,
      claimedBy: claimer?.id ?? null,
      claimedAt: claimer ? at(5) : null,
      handledBy: handler?.id ?? null,
      handledAt: handler ? at(30) : null,
    });
    if (seed.voicemail) data.voicemails.set(id, { ...seed.voicemail, listenedAt: new Map(handler ? [[handler.id, at(20)]] : []) });
  }

  for (const user of [people.owner, people.supervisor, people.agent]) {
    const call = [...store.callSessions.values()]
      .filter((c) => c.userId === user.id && c.status === "completed" && (c.fromNumber === PRIYA || c.toNumber === PRIYA))
      .sort((a, b) => b.startedAt.localeCompare(a.startedAt))[0];
    if (!call) continue;
    data.recordings.set(call.id, { file: RECORDING.file, durationSeconds: RECORDING.durationSeconds });
    data.transcripts.set(call.id, {
      language: RECORDING.language,
      segments: RECORDING.segments.map((s) => ({ ...s, name: s.speaker === "agent" ? user.name : "Priya Patel" })),
    });
  }
}
