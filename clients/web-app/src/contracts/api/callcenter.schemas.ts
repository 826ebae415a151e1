// The call centre's shapes: agent status, queues, the live board, queue offers, wrap-ups,
// dispositions, listen-only monitors and the administration's records. Several features read
// them, and the development back-end imports this file too (relative imports only).
import { z } from "zod";

const iso = z.string().min(1);
const id = z.string().min(1);

// ---- Agent status -------------------------------------------------------------------------

export const AGENT_STATUSES = ["available", "away", "offline"] as const;
export const agentStatusValueSchema = z.enum(AGENT_STATUSES);
export type AgentStatusValue = z.infer<typeof agentStatusValueSchema>;

// GET and PUT /v1/me/status, PUT /v1/agents/{userId}/status
export const agentStatusSchema = z.object({
  userId: id,
  status: agentStatusValueSchema,
  reasonId: z.string().nullable(),
  reasonLabel: z.string().nullable(),
  since: iso,
});
export type AgentStatus = z.infer<typeof agentStatusSchema>;
export const agentStatusReplySchema = z.object({ agentStatus: agentStatusSchema });
export const setAgentStatusBodySchema = z.object({
  status: agentStatusValueSchema,
  // Only with "away"; a reason that is not retired.
  reasonId: z.string().min(1).nullable().optional(),
});
export type SetAgentStatusBody = z.infer<typeof setAgentStatusBodySchema>;

// GET /v1/callcenter/status-reasons
export const statusReasonSchema = z.object({ id, label: z.string(), retired: z.boolean() });
export type StatusReason = z.infer<typeof statusReasonSchema>;
export const statusReasonsReplySchema = z.object({ reasons: z.array(statusReasonSchema) });

// ---- The user's queues (the Queue screen) -------------------------------------------------------

export const teammateSchema = z.object({
  userId: id,
  name: z.string(),
  status: agentStatusValueSchema,
  reasonLabel: z.string().nullable(),
  onCall: z.boolean(),
  wrapUp: z.boolean(),
});
export type Teammate = z.infer<typeof teammateSchema>;

export const myQueueSchema = z.object({
  id,
  name: z.string(),
  waitingCount: z.number().int().min(0),
  longestWaitSince: iso.nullable(),
  availableAgents: z.number().int().min(0),
  members: z.array(teammateSchema),
});
export type MyQueue = z.infer<typeof myQueueSchema>;

// GET /v1/me/queues
export const myQueuesReplySchema = z.object({ serverTime: iso, queues: z.array(myQueueSchema) });
export type MyQueuesReply = z.infer<typeof myQueuesReplySchema>;

// ---- The live board -------------------------------------------------------------------------

export const QUEUE_ENTRY_STATES = ["waiting", "offered", "connected"] as const;

export const liveQueueSchema = z.object({
  id,
  name: z.string(),
  waitingCount: z.number().int().min(0),
  longestWaitSince: iso.nullable(),
  availableAgents: z.number().int().min(0),
  busyAgents: z.number().int().min(0),
  answeredToday: z.number().int().min(0),
  abandonedToday: z.number().int().min(0),
});
export type LiveQueue = z.infer<typeof liveQueueSchema>;

export const liveEntrySchema = z.object({
  queueEntryId: id,
  callSessionId: id,
  queueId: id,
  queueName: z.string(),
  callerNumber: z.string(),
  callerName: z.string().nullable(),
  state: z.enum(QUEUE_ENTRY_STATES),
  enteredAt: iso,
  answeredAt: iso.nullable(),
  agentUserId: z.string().nullable(),
  agentName: z.string().nullable(),
});
export type LiveEntry = z.infer<typeof liveEntrySchema>;

export const liveAgentSchema = z.object({
  userId: id,
  name: z.string(),
  status: agentStatusValueSchema,
  reasonLabel: z.string().nullable(),
  since: iso,
  onCall: z.boolean(),
  wrapUp: z.boolean(),
});
export type LiveAgent = z.infer<typeof liveAgentSchema>;

// GET /v1/live/snapshot (query: queueId, optional)
export const liveSnapshotSchema = z.object({
  generatedAt: iso,
  queues: z.array(liveQueueSchema),
  entries: z.array(liveEntrySchema),
  agents: z.array(liveAgentSchema),
});
export type LiveSnapshot = z.infer<typeof liveSnapshotSchema>;

// ---- Queue offers -----------------------------------------------------------------------------

export const queueOfferSchema = z.object({
  offerId: id,
  routedCallKey: id,
  queueId: id,
  queueName: z.string(),
  enteredAt: iso,
  offeredAt: iso,
  trackingLabel: z.string().nullable(),
  attributes: z.array(z.object({ label: z.string(), value: z.string() })),
});
export type QueueOffer = z.infer<typeof queueOfferSchema>;

// GET /v1/me/queue-offers?routedCallKey= ; serverTime lets the page correct its clock.
export const queueOffersReplySchema = z.object({ serverTime: iso, offers: z.array(queueOfferSchema) });
export type QueueOffersReply = z.infer<typeof queueOffersReplySchema>;

// ---- Wrap-ups and dispositions --------------------------------------------------------------------

export const OBLIGATION_STATUSES = ["open", "completed", "overridden"] as const;

export const wrapUpObligationSchema = z.object({
  id,
  callSessionId: id,
  userId: id,
  userName: z.string(),
  queueId: z.string().nullable(),
  queueName: z.string().nullable(),
  callerNumber: z.string().nullable(),
  status: z.enum(OBLIGATION_STATUSES),
  openedAt: iso,
  closedAt: iso.nullable(),
  // Who closed it: the agent's wrap-up, or a supervisor's override (with its reason).
  closedByUserId: z.string().nullable(),
  overrideReason: z.string().nullable(),
});
export type WrapUpObligation = z.infer<typeof wrapUpObligationSchema>;

// GET /v1/me/wrap-up-obligations: the open ones and those closed in the last ten minutes.
// GET /v1/wrap-up-obligations?status=open: the workspace's open ones.
export const wrapUpObligationsReplySchema = z.object({ obligations: z.array(wrapUpObligationSchema) });

// POST /v1/wrap-up-obligations/{id}/override
export const overrideObligationBodySchema = z.object({ reason: z.string().trim().min(1).max(500) });
export const obligationReplySchema = z.object({ obligation: wrapUpObligationSchema });

export const WRAP_UP_FIELD_KINDS = ["text", "long_text", "choice", "checkbox"] as const;
export const wrapUpFieldSchema = z.object({
  id,
  label: z.string().min(1),
  kind: z.enum(WRAP_UP_FIELD_KINDS),
  required: z.boolean(),
  options: z.array(z.string()),
});
export type WrapUpField = z.infer<typeof wrapUpFieldSchema>;

export const dispositionChoiceSchema = z.object({ tagId: id, label: z.string() });

// GET /v1/call-sessions/{id}/wrap-up and the reply of its POST
export const wrapUpSchema = z.object({
  callSessionId: id,
  status: z.enum(["open", "completed", "not_required"]),
  form: z.object({ id, name: z.string(), fields: z.array(wrapUpFieldSchema) }).nullable(),
  dispositions: z.array(dispositionChoiceSchema),
  disposition: dispositionChoiceSchema.nullable(),
  values: z.record(z.string(), z.union([z.string(), z.boolean()])),
  submittedAt: iso.nullable(),
});
export type WrapUp = z.infer<typeof wrapUpSchema>;
export const wrapUpReplySchema = z.object({ wrapUp: wrapUpSchema });

// POST /v1/call-sessions/{id}/wrap-up, with the header idempotency-key
export const submitWrapUpBodySchema = z.object({
  values: z.record(z.string(), z.union([z.string(), z.boolean()])),
  dispositionTagId: z.string().min(1).nullable(),
});
export type SubmitWrapUpBody = z.infer<typeof submitWrapUpBodySchema>;

// POST /v1/call-sessions/{id}/disposition
export const setDispositionBodySchema = z.object({ tagId: id });
export const dispositionReplySchema = z.object({ disposition: dispositionChoiceSchema });

// ---- Listen-only monitors ---------------------------------------------------------------------------

export const MONITOR_STATES = ["requested", "active", "stopped", "failed"] as const;
export const monitorSchema = z.object({
  id,
  state: z.enum(MONITOR_STATES),
  callSessionId: id,
  queueEntryId: id,
  supervisorUserId: id,
  requestedAt: iso,
  stopRequestedAt: iso.nullable(),
  errorCode: z.string().nullable(),
});
export type Monitor = z.infer<typeof monitorSchema>;

// POST /v1/calls/monitors
export const startMonitorBodySchema = z.object({
  commandId: z.uuid(),
  callSessionId: id,
  queueEntryId: id,
  mode: z.literal("listen"),
});
export type StartMonitorBody = z.infer<typeof startMonitorBodySchema>;
export const startMonitorReplySchema = z.object({ monitor: monitorSchema, monitorToken: z.string().min(1).nullable() });
// GET /v1/calls/monitors/{id}, POST …/stop
export const monitorReplySchema = z.object({ monitor: monitorSchema });

// ---- Administration ---------------------------------------------------------------------------------

export const QUEUE_STRATEGIES = ["ring_all", "longest_idle", "round_robin"] as const;
export const queueSchema = z.object({
  id,
  name: z.string().min(1),
  strategy: z.enum(QUEUE_STRATEGIES),
  maxWaitSeconds: z.number().int().min(10).max(3600),
  wrapUpSeconds: z.number().int().min(0).max(900),
  dispositionSetId: z.string().nullable(),
  wrapUpFormId: z.string().nullable(),
  memberUserIds: z.array(id),
  retired: z.boolean(),
});
export type Queue = z.infer<typeof queueSchema>;
export const queueInputSchema = queueSchema.omit({ id: true, retired: true });
export const queuePatchSchema = queueInputSchema.partial().extend({ retired: z.boolean().optional() });
export const queuesReplySchema = z.object({ queues: z.array(queueSchema) });
export const queueReplySchema = z.object({ queue: queueSchema });

export const MENU_TARGET_KINDS = ["queue", "user", "menu", "voicemail"] as const;
export const menuOptionSchema = z.object({
  digit: z.string().regex(/^[0-9*#]$/),
  label: z.string().min(1),
  target: z.object({ kind: z.enum(MENU_TARGET_KINDS), id: z.string() }),
});
export type MenuOption = z.infer<typeof menuOptionSchema>;
export const menuSchema = z.object({
  id,
  name: z.string().min(1),
  greeting: z.string(),
  timeoutSeconds: z.number().int().min(1).max(60),
  options: z.array(menuOptionSchema),
  retired: z.boolean(),
});
export type Menu = z.infer<typeof menuSchema>;
export const menuInputSchema = menuSchema.omit({ id: true, retired: true });
export const menuPatchSchema = menuInputSchema.partial().extend({ retired: z.boolean().optional() });
export const menusReplySchema = z.object({ menus: z.array(menuSchema) });
export const menuReplySchema = z.object({ menu: menuSchema });

export const dispositionSetSchema = z.object({ id, name: z.string().min(1), tagIds: z.array(id), retired: z.boolean() });
export type DispositionSet = z.infer<typeof dispositionSetSchema>;
export const dispositionSetInputSchema = dispositionSetSchema.omit({ id: true, retired: true });
export const dispositionSetPatchSchema = dispositionSetInputSchema.partial().extend({ retired: z.boolean().optional() });
export const dispositionSetsReplySchema = z.object({ dispositionSets: z.array(dispositionSetSchema) });
export const dispositionSetReplySchema = z.object({ dispositionSet: dispositionSetSchema });

export const wrapUpFormSchema = z.object({ id, name: z.string().min(1), fields: z.array(wrapUpFieldSchema), retired: z.boolean() });
export type WrapUpForm = z.infer<typeof wrapUpFormSchema>;
export const wrapUpFormInputSchema = wrapUpFormSchema.omit({ id: true, retired: true });
export const wrapUpFormPatchSchema = wrapUpFormInputSchema.partial().extend({ retired: z.boolean().optional() });
export const wrapUpFormsReplySchema = z.object({ wrapupForms: z.array(wrapUpFormSchema) });
export const wrapUpFormReplySchema = z.object({ wrapupForm: wrapUpFormSchema });

// GET /v1/callcenter/teams?includeRetired=true
export const teamSchema = z.object({ id, name: z.string(), memberUserIds: z.array(id), retired: z.boolean() });
export const teamsReplySchema = z.object({ teams: z.array(teamSchema) });

// GET and PATCH /v1/callcenter/settings
export const callcenterSettingsSchema = z.object({
  // Seconds an agent has for a wrap-up before it counts as late.
  defaultWrapUpSeconds: z.number().int().min(0).max(900),
  // The status an agent has after signing in.
  statusAtSignIn: z.enum(["available", "away"]),
  recordQueueCalls: z.boolean(),
});
export type CallcenterSettings = z.infer<typeof callcenterSettingsSchema>;
export const callcenterSettingsReplySchema = z.object({ settings: callcenterSettingsSchema });
export const callcenterSettingsPatchSchema = callcenterSettingsSchema.partial();

// GET and POST /v1/disposition-tags, PATCH /v1/disposition-tags/{id}, PUT /v1/disposition-tags/order
export const dispositionTagSchema = z.object({ id, label: z.string().min(1).max(60), retired: z.boolean() });
export type DispositionTag = z.infer<typeof dispositionTagSchema>;
export const dispositionTagsReplySchema = z.object({ tags: z.array(dispositionTagSchema) });
export const dispositionTagReplySchema = z.object({ tag: dispositionTagSchema });
export const dispositionTagInputSchema = z.object({ label: z.string().trim().min(1).max(60) });
export const dispositionTagPatchSchema = z.object({ label: z.string().trim().min(1).max(60).optional(), retired: z.boolean().optional() });
export const dispositionTagOrderSchema = z.object({ tagIds: z.array(id) });

// ---- Recordings -----------------------------------------------------------------------------------------

export const recordingSchema = z.object({
  callSessionId: id,
  direction: z.enum(["inbound", "outbound"]),
  agentUserId: z.string().nullable(),
  agentName: z.string().nullable(),
  remoteNumber: z.string().nullable(),
  remoteName: z.string().nullable(),
  queueName: z.string().nullable(),
  startedAt: iso,
  durationSeconds: z.number().int().min(0),
});
export type Recording = z.infer<typeof recordingSchema>;
// GET /call-sessions?view=recordings&limit=&cursor= (the team's recorded calls, newest first)
export const recordingsReplySchema = z.object({ items: z.array(recordingSchema), nextCursor: z.string().nullable() });
