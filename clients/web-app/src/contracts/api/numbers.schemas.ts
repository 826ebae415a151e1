// Shapes of the workspace's number paths (Numbers & Devices): the numbers, the search and purchase
// of new ones, assignment, routing, the primary number, release, the emergency address with its
// places look-up, and readiness. Shared by the front-end and the development back-end.
// Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

export const e164Schema = z.string().regex(/^\+[1-9][0-9]{6,14}$/);

export const NUMBER_TYPES = ["local", "toll_free", "mobile"] as const;
export const numberTypeSchema = z.enum(NUMBER_TYPES);
export type NumberType = z.infer<typeof numberTypeSchema>;

// What an inbound call to the number does: ring whom it is assigned to, follow the number's own
// call handling (who it rings, hours, unanswered calls), or go to a voice agent.
export const inboundRouteSchema = z.discriminatedUnion("mode", [
  z.object({ mode: z.literal("assignee") }),
  z.object({ mode: z.literal("call-handling") }),
  z.object({ mode: z.literal("voice-agent"), agentId: z.string().min(1) }),
]);
export type InboundRoute = z.infer<typeof inboundRouteSchema>;

export const workspaceNumberSchema = z.object({
  id: z.string(),
  e164: e164Schema,
  label: z.string(),
  type: numberTypeSchema,
  status: z.enum(["active", "porting"]),
  assignedUserId: z.string().nullable(),
  assignedUserName: z.string().nullable(),
  primary: z.boolean(),
  // Protected numbers (the workspace's ported main line) can't be released or re-routed here.
  protected: z.boolean(),
  inbound: inboundRouteSchema,
  emergencyAddressSet: z.boolean(),
  capabilities: z.array(z.enum(["voice", "sms"])),
});
export type WorkspaceNumber = z.infer<typeof workspaceNumberSchema>;

// GET /provisioning/numbers
export const workspaceNumbersReplySchema = z.object({ items: z.array(workspaceNumberSchema) });

// GET /provisioning/numbers/search-options
export const searchOptionsSchema = z.object({
  countries: z.array(z.object({ code: z.string().length(2), name: z.string(), types: z.array(numberTypeSchema) })),
  defaultCountry: z.string().length(2),
  maxLimit: z.number().int().positive(),
});
export type SearchOptions = z.infer<typeof searchOptionsSchema>;

// GET /provisioning/numbers/search?country=&type=&region=&locality=&areaCode=&contains=&limit=
export const numberSearchQuerySchema = z.object({
  country: z.string().length(2),
  type: numberTypeSchema,
  region: z.string().max(64).optional(),
  locality: z.string().max(64).optional(),
  areaCode: z.string().regex(/^[0-9]{2,5}$/).optional(),
  contains: z.string().regex(/^[0-9A-Za-z]{1,10}$/).optional(),
  limit: z.coerce.number().int().min(1).max(50).optional(),
});
export type NumberSearchQuery = z.infer<typeof numberSearchQuerySchema>;

export const moneySchema = z.object({ amount: z.string().regex(/^[0-9]+\.[0-9]{2}$/), currency: z.string().length(3) });
export type Money = z.infer<typeof moneySchema>;

export const availableNumberSchema = z.object({
  e164: e164Schema,
  type: numberTypeSchema,
  country: z.string().length(2),
  region: z.string().nullable(),
  locality: z.string().nullable(),
  capabilities: z.array(z.enum(["voice", "sms"])),
  monthlyPrice: moneySchema,
  upfrontPrice: moneySchema,
});
export type AvailableNumber = z.infer<typeof availableNumberSchema>;

export const numberSearchReplySchema = z.object({ items: z.array(availableNumberSchema) });

// POST /provisioning/numbers/purchases (with an idempotency-key header)
export const purchaseRequestSchema = z.object({ numbers: z.array(e164Schema).min(1).max(10) });

export const purchaseSchema = z.object({
  id: z.string(),
  status: z.enum(["pending", "completed", "failed"]),
  createdAt: z.string(),
  completedAt: z.string().nullable(),
  numbers: z.array(
    z.object({ e164: e164Schema, status: z.enum(["pending", "active", "failed"]), numberId: z.string().nullable(), error: z.string().nullable() }),
  ),
});
export type Purchase = z.infer<typeof purchaseSchema>;

// GET /provisioning/numbers/purchases
export const purchasesReplySchema = z.object({ items: z.array(purchaseSchema) });

// PUT /provisioning/numbers/{id}/assignment (null: unassigned)
export const assignmentRequestSchema = z.object({ userId: z.string().nullable() });
// POST /provisioning/numbers/{id}/release
export const releaseRequestSchema = z.object({ reason: z.string().trim().min(1).max(200) });
// PUT /provisioning/numbers/{id}/routing
export const routingRequestSchema = z.object({ inbound: inboundRouteSchema });

// GET /provisioning/voice-agents/agents
export const voiceAgentsReplySchema = z.object({ items: z.array(z.object({ id: z.string(), name: z.string() })) });

// GET /provisioning/readiness: what the workspace still needs before it can take calls and texts.
export const readinessCheckSchema = z.object({
  id: z.string(),
  label: z.string(),
  status: z.enum(["done", "action_needed"]),
  detail: z.string().nullable(),
});
export const readinessSchema = z.object({ ready: z.boolean(), checks: z.array(readinessCheckSchema) });
export type Readiness = z.infer<typeof readinessSchema>;

// An emergency (911) service address.
export const postalAddressSchema = z.object({
  line1: z.string().trim().min(1).max(120),
  line2: z.string().trim().max(120).nullable(),
  locality: z.string().trim().min(1).max(80),
  region: z.string().trim().min(1).max(80),
  postalCode: z.string().trim().min(1).max(20),
  country: z.string().length(2),
});
export type PostalAddress = z.infer<typeof postalAddressSchema>;

// GET and PUT /v1/provisioning/numbers/{id}/emergency-address
export const emergencyAddressSchema = z.object({
  numberId: z.string(),
  address: postalAddressSchema.nullable(),
  status: z.enum(["none", "registered"]),
  updatedAt: z.string().nullable(),
});
export type EmergencyAddress = z.infer<typeof emergencyAddressSchema>;
export const emergencyAddressRequestSchema = z.object({ address: postalAddressSchema, placeId: z.string().nullable() });

// POST /places/autocomplete and /places/address; one session token per address typed.
export const placesAutocompleteRequestSchema = z.object({
  input: z.string().trim().min(1).max(200),
  country: z.string().length(2).optional(),
  sessionToken: z.string().min(8).max(64),
});
export const placePredictionSchema = z.object({ placeId: z.string(), text: z.string(), secondaryText: z.string().nullable() });
export type PlacePrediction = z.infer<typeof placePredictionSchema>;
export const placesAutocompleteReplySchema = z.object({ predictions: z.array(placePredictionSchema) });
export const placeAddressRequestSchema = z.object({ placeId: z.string().min(1), sessionToken: z.string().min(8).max(64) });
export const placeAddressReplySchema = z.object({ placeId: z.string(), address: postalAddressSchema });
