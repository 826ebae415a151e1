import { KEY_CONTACTS, seedContacts } from "./seed-contacts";
import { MAIN_LINE, seedInbox } from "./seed-inbox";
import { SUPPORT_LINE, seedMessaging } from "./seed-messaging";
import { type Store, type UserRecord, type WorkspaceRecord, hashPassword } from "./store";

// The demo workspace that `scripts/run.sh` signs in to, and the template of every test
// workspace: an owner, a supervisor and an agent, each with a seat, a line and a number, a few
// contacts and recent calls.

export const DEMO_PASSWORD = "velmara-demo";
export const DEMO_WORKSPACE_ID = "ws_demo";

export const ALL_FEATURES_ON: Record<string, boolean> = {
  messaging: true,
  preview: true,
  callHandling: true,
  callTransfer: true,
  callTransferExternal: true,
  callcenter: true,
  callcenterWrapupEnforced: false,
  callcenterIvr: true,
  callcenterIvrSpeech: true,
  callcenterVoiceAgentStep: true,
  callcenterLiveTranscription: true,
  callcenterMonitoring: true,
  callcenterTextQueue: true,
  inbox: true,
  backgroundPlayback: true,
  eventSubscriptions: true,
  firstWordHold: false,
};

export interface SeededUser {
  id: string;
  email: string;
  password: string;
  name: string;
  roles: string[];
}

export interface SeededWorkspace {
  workspace: WorkspaceRecord;
  users: { owner: SeededUser; supervisor: SeededUser; agent: SeededUser };
}

export interface SeedOptions {
  workspaceId?: string;
  name?: string;
  // Appended to the e-mail local parts so that many test workspaces can live side by side.
  emailTag?: string;
  features?: Record<string, unknown>;
  password?: string;
}

const PEOPLE = [
  { key: "owner", name: "Olivia Owner", roles: ["owner"], number: "+14155550101" },
  { key: "supervisor", name: "Sam Supervisor", roles: ["supervisor"], number: "+14155550102" },
  { key: "agent", name: "Alex Agent", roles: ["agent"], number: "+14155550103" },
] as const;

const CONTACTS = KEY_CONTACTS;

export function seedWorkspace(store: Store, options: SeedOptions = {}): SeededWorkspace {
  const workspaceId = options.workspaceId ?? store.newId("ws");
  const tag = options.emailTag ? `+${options.emailTag}` : "";
  const password = options.password ?? DEMO_PASSWORD;
  const passwordHash = hashPassword(password);
  const workspace: WorkspaceRecord = {
    id: workspaceId,
    name: options.name ?? "Velmara Demo",
    features: { ...(options.features ?? ALL_FEATURES_ON) },
    active: true,
  };
  store.workspaces.set(workspace.id, workspace);

  const users = {} as Record<(typeof PEOPLE)[number]["key"], SeededUser>;
  const records: UserRecord[] = [];
  for (const person of PEOPLE) {
    const user: UserRecord = {
      id: store.newId("usr"),
      workspaceId,
      email: `${person.key}${tag}@demo.velmara.test`,
      name: person.name,
      roles: [...person.roles],
      passwordHash,
    };
    store.users.set(user.id, user);
    records.push(user);
    users[person.key] = { id: user.id, email: user.email, password, name: user.name, roles: user.roles };

    const number = { id: store.newId("num"), workspaceId, e164: person.number, label: "Main", assignedUserId: user.id };
    store.numbers.set(number.id, number);
    const seatId = store.newId("seat");
    store.seats.set(seatId, {
      id: seatId,
      workspaceId,
      userId: user.id,
      lineId: store.newId("line"),
      sipUsername: `${person.key}${options.emailTag ?? ""}`.replace(/[^a-z0-9]/gi, ""),
      numberIds: [number.id],
      outboundNumberId: number.id,
    });
  }

  const { keyContactIds: contactIds, generatedNumbers } = seedContacts(store, workspaceId, [
    ...PEOPLE.map((p) => p.number),
    SUPPORT_LINE.e164,
    MAIN_LINE.e164,
  ]);
  seedMessaging(store, workspaceId, records, generatedNumbers);

  // A few finished calls per person, newest first, within the last two days.
  const now = store.now();
  records.forEach((user, u) => {
    const own = PEOPLE[u]?.number ?? "+14155550100";
    CONTACTS.forEach((contact, c) => {
      const startedAt = now - (u * 4 + c + 1) * 47 * 60 * 1000;
      const answered = c !== 2;
      const duration = answered ? 60 + c * 95 : null;
      const id = store.newId("cs");
      store.callSessions.set(id, {
        id,
        workspaceId,
        userId: user.id,
        providerCallId: `demo-${id}`,
        direction: c % 2 === 0 ? "inbound" : "outbound",
        fromNumber: c % 2 === 0 ? contact.e164 : own,
        toNumber: c % 2 === 0 ? own : contact.e164,
        status: answered ? "completed" : "missed",
        startedAt: new Date(startedAt).toISOString(),
        answeredAt: answered ? new Date(startedAt + 4000).toISOString() : null,
        endedAt: new Date(startedAt + 4000 + (duration ?? 20) * 1000).toISOString(),
        durationSeconds: duration,
        contactId: contactIds[c] ?? null,
      });
    });
  });
  const [owner, supervisor, agent] = records as [UserRecord, UserRecord, UserRecord];
  seedInbox(store, workspaceId, { owner, supervisor, agent });

  return { workspace, users };
}

export function seedDemoWorkspace(store: Store): SeededWorkspace {
  return seedWorkspace(store, { workspaceId: DEMO_WORKSPACE_ID });
}
