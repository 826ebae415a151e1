import { createHmac, randomBytes } from "node:crypto";
import type {
  AgentStatusValue,
  CallcenterSettings,
  DispositionSet,
  DispositionTag,
  Menu,
  Queue,
  StatusReason,
  WrapUpForm,
} from "../../../../clients/web-app/src/contracts/api/callcenter.schemas";
import { LIVE_BOARD_HINTS } from "../../../../clients/web-app/src/contracts/api/realtime.schemas";
import type { Store, UserRecord } from "../store/store";

// The call centre of each workspace, kept beside the store's own data (store.extensions) and
// seeded the first time a workspace's call centre is read: queues, reasons, dispositions, forms,
// a phone menu, agents' statuses, callers waiting in the queues, and the scripts tests set for
// transfers and monitors.

export interface AgentState {
  status: AgentStatusValue;
  reasonId: string | null;
  since: number;
}

export interface QueueEntry {
  id: string;
  queueId: string;
  callSessionId: string;
  routedCallKey: string;
  callerNumber: string;
  callerName: string | null;
  state: "waiting" | "offered" | "connected";
  enteredAt: number;
  answeredAt: number | null;
  agentUserId: string | null;
  trackingLabel: string | null;
  attributes: Array<{ label: string; value: string }>;
}

export interface Obligation {
  id: string;
  callSessionId: string;
  userId: string;
  queueId: string | null;
  callerNumber: string | null;
  status: "open" | "completed" | "overridden";
  openedAt: number;
  closedAt: number | null;
  closedByUserId: string | null;
  overrideReason: string | null;
}

export interface WrapUpRecord {
  callSessionId: string;
  values: Record<string, string | boolean>;
  dispositionTagId: string | null;
  submittedAt: number | null;
  // Replies already given, by idempotency key: a repeated request gets the same answer.
  idempotency: Map<string, { body: string; reply: unknown }>;
}

// What a test makes the back-end do with the next transfers and monitors of a user.
export interface TransferScript {
  outcome: "answered" | "no_answer" | "caller_gone" | "failed" | "pending";
  failure?: string;
  afterMs: number;
  refuse?: { status: number; error: string; failure?: string };
}

export interface MonitorScript {
  outcome: "active" | "failed" | "pending";
  errorCode?: string;
  afterMs: number;
  refuse?: { status: number; error: string };
  withoutToken?: boolean;
}

export interface TransferRecord {
  id: string;
  userId: string;
  routedCallKey: string;
  mode: "blind" | "warm";
  target: { kind: string; [key: string]: string };
  targetName: string | null;
  startedAt: number;
  script: TransferScript;
  // Set by "Hand off" and "Come back".
  resolved: "completed" | "returned" | null;
}

export interface MonitorRecord {
  id: string;
  commandId: string;
  supervisorUserId: string;
  callSessionId: string;
  queueEntryId: string;
  requestedAt: number;
  stopRequestedAt: number | null;
  script: MonitorScript;
}

// A leg the back-end sends to a user's phone: the browser tests ring it on the fake provider.
export interface ProviderLeg {
  legId: string;
  userId: string;
  kind: "consult" | "monitor";
  from: string;
  name: string;
  headers: Array<{ name: string; value: string }>;
}

export interface RingGroup {
  numberId: string;
  name: string;
  e164: string;
}

export interface Callcenter {
  settings: CallcenterSettings;
  queues: Map<string, Queue>;
  menus: Map<string, Menu>;
  reasons: StatusReason[];
  tags: DispositionTag[];
  sets: Map<string, DispositionSet>;
  forms: Map<string, WrapUpForm>;
  teams: Array<{ id: string; name: string; memberUserIds: string[]; retired: boolean }>;
  ringGroups: RingGroup[];
  agents: Map<string, AgentState>;
  entries: Map<string, QueueEntry>;
  obligations: Map<string, Obligation>;
  wrapUps: Map<string, WrapUpRecord>;
  dispositions: Map<string, string>;
  transfers: Map<string, TransferRecord>;
  monitors: Map<string, MonitorRecord>;
  transferScripts: Map<string, TransferScript>;
  monitorScripts: Map<string, MonitorScript>;
  legs: ProviderLeg[];
  answeredToday: Map<string, number>;
  abandonedToday: Map<string, number>;
}

// The store's key for this data, spelled as the files written before keep it.
const KEY = "callcentre";
// Signs the consult and monitor tokens of this back-end's process.
const SIGNING_KEY = randomBytes(32);

export function sign(text: string): string {
  return createHmac("sha256", SIGNING_KEY).update(text).digest("base64url");
}

export function callcenterOf(store: Store, workspaceId: string): Callcenter {
  let all = store.extensions.get(KEY) as Map<string, Callcenter> | undefined;
  if (!all) {
    all = new Map();
    store.extensions.set(KEY, all);
  }
  let centre = all.get(workspaceId);
  if (!centre) {
    centre = seedCallcenter(store, workspaceId);
    all.set(workspaceId, centre);
  }
  return centre;
}

function usersByRole(store: Store, workspaceId: string): { owner?: UserRecord; supervisor?: UserRecord; agent?: UserRecord } {
  const users = store.workspaceUsers(workspaceId);
  const having = (role: string) => users.find((user) => user.roles.includes(role));
  return { owner: having("owner"), supervisor: having("supervisor"), agent: having("agent") };
}

function seedCallcenter(store: Store, workspaceId: string): Callcenter {
  const now = store.now();
  const id = (prefix: string) => store.newId(prefix);
  const { owner, supervisor, agent } = usersByRole(store, workspaceId);
  const tagIds = { resolved: id("tag"), callback: id("tag"), sale: id("tag"), notInterested: id("tag"), wrongNumber: id("tag") };
  const tags: DispositionTag[] = [
    { id: tagIds.resolved, label: "Resolved", retired: false },
    { id: tagIds.callback, label: "Callback needed", retired: false },
    { id: tagIds.sale, label: "Sale", retired: false },
    { id: tagIds.notInterested, label: "Not interested", retired: false },
    { id: tagIds.wrongNumber, label: "Wrong number", retired: true },
  ];
  const salesSet: DispositionSet = { id: id("dset"), name: "Sales outcomes", tagIds: [tagIds.sale, tagIds.notInterested, tagIds.callback], retired: false };
  const supportSet: DispositionSet = { id: id("dset"), name: "Support outcomes", tagIds: [tagIds.resolved, tagIds.callback], retired: false };
  const supportForm: WrapUpForm = {
    id: id("form"),
    name: "Support wrap-up",
    retired: false,
    fields: [
      { id: "summary", label: "Summary", kind: "long_text", required: true, options: [] },
      { id: "product", label: "Product", kind: "choice", required: false, options: ["Phone", "Messaging", "Billing"] },
      { id: "followUp", label: "Follow-up needed", kind: "checkbox", required: false, options: [] },
    ],
  };
  const salesForm: WrapUpForm = {
    id: id("form"),
    name: "Sales wrap-up",
    retired: false,
    fields: [{ id: "notes", label: "Notes", kind: "text", required: false, options: [] }],
  };
  const members = [agent, supervisor].filter((user): user is UserRecord => user !== undefined).map((user) => user.id);
  const sales: Queue = {
    id: id("q"),
    name: "Sales",
    strategy: "longest_idle",
    maxWaitSeconds: 600,
    wrapUpSeconds: 60,
    dispositionSetId: salesSet.id,
    wrapUpFormId: salesForm.id,
    memberUserIds: members,
    retired: false,
  };
  const support: Queue = {
    id: id("q"),
    name: "Support",
    strategy: "ring_all",
    maxWaitSeconds: 900,
    wrapUpSeconds: 120,
    dispositionSetId: supportSet.id,
    wrapUpFormId: supportForm.id,
    memberUserIds: agent ? [agent.id] : [],
    retired: false,
  };
  const billing: Queue = {
    id: id("q"),
    name: "Old billing",
    strategy: "ring_all",
    maxWaitSeconds: 300,
    wrapUpSeconds: 0,
    dispositionSetId: null,
    wrapUpFormId: null,
    memberUserIds: [],
    retired: true,
  };
  const menu: Menu = {
    id: id("menu"),
    name: "Main menu",
    greeting: "Thanks for calling Velmara Demo. For sales press 1, for support press 2.",
    timeoutSeconds: 8,
    retired: false,
    options: [
      { digit: "1", label: "Sales", target: { kind: "queue", id: sales.id } },
      { digit: "2", label: "Support", target: { kind: "queue", id: support.id } },
      { digit: "0", label: "Operator", target: { kind: "user", id: owner?.id ?? "" } },
    ],
  };
  const reasons: StatusReason[] = [
    { id: id("reason"), label: "Lunch", retired: false },
    { id: id("reason"), label: "Meeting", retired: false },
    { id: id("reason"), label: "Training", retired: false },
    { id: id("reason"), label: "Coffee", retired: true },
  ];
  const agents = new Map<string, AgentState>();
  if (agent) agents.set(agent.id, { status: "available", reasonId: null, since: now - 42 * 60_000 });
  if (supervisor) agents.set(supervisor.id, { status: "away", reasonId: reasons[1]!.id, since: now - 12 * 60_000 });
  if (owner) agents.set(owner.id, { status: "available", reasonId: null, since: now - 3 * 3600_000 });

  const entries = new Map<string, QueueEntry>();
  const entry = (queue: Queue, callerNumber: string, callerName: string | null, waitedSeconds: number, patch: Partial<QueueEntry> = {}) => {
    const created: QueueEntry = {
      id: id("qe"),
      queueId: queue.id,
      callSessionId: id("cs"),
      routedCallKey: id("rk"),
      callerNumber,
      callerName,
      state: "waiting",
      enteredAt: now - waitedSeconds * 1000,
      answeredAt: null,
      agentUserId: null,
      trackingLabel: null,
      attributes: [],
      ...patch,
    };
    entries.set(created.id, created);
  };
  entry(sales, "+12125550187", "Marcus Chen", 95, { trackingLabel: "Spring promotion", attributes: [{ label: "Account", value: "Gold" }] });
  entry(sales, "+13125550119", null, 40);
  entry(support, "+16175550163", "Tom Okafor", 310, { trackingLabel: "Router setup" });

  const ringGroups: RingGroup[] = [
    { numberId: id("num"), name: "Front desk", e164: "+14155550150" },
    { numberId: id("num"), name: "After-hours line", e164: "+14155550151" },
  ];

  return {
    settings: { defaultWrapUpSeconds: 60, statusAtSignIn: "available", recordQueueCalls: true },
    queues: new Map([sales, support, billing].map((queue) => [queue.id, queue])),
    menus: new Map([[menu.id, menu]]),
    reasons,
    tags,
    sets: new Map([salesSet, supportSet].map((set) => [set.id, set])),
    forms: new Map([supportForm, salesForm].map((form) => [form.id, form])),
    teams: [{ id: id("team"), name: "Front line", memberUserIds: members, retired: false }],
    ringGroups,
    agents,
    entries,
    obligations: new Map(),
    wrapUps: new Map(),
    dispositions: new Map(),
    transfers: new Map(),
    monitors: new Map(),
    transferScripts: new Map(),
    monitorScripts: new Map(),
    legs: [],
    answeredToday: new Map([[sales.id, 14], [support.id, 9]]),
    abandonedToday: new Map([[sales.id, 2], [support.id, 1]]),
  };
}

// The call centre of a workspace whose call centre was ever read; none is seeded here.
function existingCallcenter(store: Store, workspaceId: string): Callcenter | undefined {
  return (store.extensions.get(KEY) as Map<string, Callcenter> | undefined)?.get(workspaceId);
}

// Whether the user is on a call: one their phone reported answered and not yet ended, or a queue
// call connected to them.
export function onCall(store: Store, centre: Callcenter, userId: string): boolean {
  for (const record of store.callSessions.values()) {
    if (record.userId === userId && record.answeredAt !== null && record.endedAt === null) return true;
  }
  return [...centre.entries.values()].some((entry) => entry.state === "connected" && entry.agentUserId === userId);
}

// A call the user's phone reported: a queue call it answered is connected to them, and leaves the
// queue when it ends; the live board hears that the agent's state may have moved.
export function followReportedCall(
  store: Store,
  workspaceId: string,
  userId: string,
  call: { routedCallKey?: string; answeredAt: string | null; ended: boolean },
): void {
  const centre = existingCallcenter(store, workspaceId);
  if (!centre) return;
  const entry = call.routedCallKey ? [...centre.entries.values()].find((e) => e.routedCallKey === call.routedCallKey) : undefined;
  if (entry && call.ended) {
    centre.entries.delete(entry.id);
    hintLiveBoard(store, workspaceId, "queue.entry.left", { queueEntryId: entry.id });
  } else if (entry && call.answeredAt !== null && entry.state !== "connected") {
    entry.state = "connected";
    entry.agentUserId = userId;
    entry.answeredAt = Date.parse(call.answeredAt) || store.now();
    centre.answeredToday.set(entry.queueId, (centre.answeredToday.get(entry.queueId) ?? 0) + 1);
  }
  hintLiveBoard(store, workspaceId, "agent.status.changed", { userId });
}

export function agentState(centre: Callcenter, userId: string, now: number): AgentState {
  let state = centre.agents.get(userId);
  if (!state) {
    state = { status: "offline", reasonId: null, since: now };
    centre.agents.set(userId, state);
  }
  return state;
}

// Tells the live board (company and supervisor channels) that something moved.
export function hintLiveBoard(store: Store, workspaceId: string, type: (typeof LIVE_BOARD_HINTS)[number], payload: Record<string, unknown> = {}): void {
  const data = { type, payload };
  store.bus.publish(`company:${workspaceId}`, data);
  store.bus.publish(`supervisor:${workspaceId}`, data);
}

export function isSupervisorOrAdmin(user: UserRecord): boolean {
  return user.roles.some((role) => ["owner", "admin", "supervisor"].includes(role.toLowerCase()));
}

export function isAdmin(user: UserRecord): boolean {
  return user.roles.some((role) => ["owner", "admin"].includes(role.toLowerCase()));
}
