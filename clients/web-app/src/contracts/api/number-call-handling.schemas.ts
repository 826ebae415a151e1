// Shapes of each number's call handling (Numbers): who it rings and how, its business hours, and
// what happens to calls nobody answers. Shared by the front-end and the development back-end.
// Schema files import only zod and other schema files, by relative path.
import { z } from "zod";

export const WEEKDAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"] as const;
const clock = z.string().regex(/^([01][0-9]|2[0-3]):[0-5][0-9]$/);

export const businessDaySchema = z.object({ day: z.enum(WEEKDAYS), open: z.boolean(), start: clock, end: clock });
export type BusinessDay = z.infer<typeof businessDaySchema>;

// PUT /v1/numbers/{id}/call-handling/business-hours (DELETE: open around the clock)
export const businessHoursSchema = z.object({
  timezone: z.string().min(1).max(64),
  days: z.array(businessDaySchema).length(7),
});
export type BusinessHours = z.infer<typeof businessHoursSchema>;

export const ringTargetSchema = z.object({ userId: z.string(), name: z.string() });
// PUT /v1/numbers/{id}/call-handling/ring-targets
export const ringTargetsRequestSchema = z.object({
  strategy: z.enum(["simultaneous", "in_order"]),
  userIds: z.array(z.string()).max(20),
  ringSeconds: z.number().int().min(10).max(120),
});

// PUT /v1/numbers/{id}/call-handling/voicemail: calls nobody answers (and calls outside hours).
export const unansweredSchema = z.object({
  action: z.enum(["voicemail", "forward", "hang_up"]),
  forwardTo: z.string().regex(/^\+[1-9][0-9]{6,14}$/).nullable(),
  voicemailUserId: z.string().nullable(),
});
export type Unanswered = z.infer<typeof unansweredSchema>;

export const numberCallHandlingSchema = z.object({
  numberId: z.string(),
  e164: z.string(),
  label: z.string(),
  strategy: z.enum(["simultaneous", "in_order"]),
  ringTargets: z.array(ringTargetSchema),
  ringSeconds: z.number().int(),
  // null: open around the clock.
  businessHours: businessHoursSchema.nullable(),
  unanswered: unansweredSchema,
});
export type NumberCallHandling = z.infer<typeof numberCallHandlingSchema>;

// GET /v1/numbers/call-handling
export const numbersCallHandlingReplySchema = z.object({ items: z.array(numberCallHandlingSchema) });
