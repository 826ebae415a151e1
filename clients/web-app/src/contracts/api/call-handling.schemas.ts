import { z } from "zod";

// A person's call handling (GET and PUT /v1/me/call-handling, /v1/members/{id}/call-handling):
// whether unanswered calls go to voicemail and after how long, the greeting they hear, the
// working hours, and where calls are forwarded.

export const WEEKDAYS = ["mon", "tue", "wed", "thu", "fri", "sat", "sun"] as const;
export type Weekday = (typeof WEEKDAYS)[number];

const timeOfDay = z.string().regex(/^([01]\d|2[0-3]):[0-5]\d$/);

export const workingHoursSchema = z
  .object({
    timezone: z.string().min(1).max(64),
    days: z
      .array(z.object({ day: z.enum(WEEKDAYS), start: timeOfDay, end: timeOfDay }))
      .max(7)
      .refine((days) => new Set(days.map((d) => d.day)).size === days.length, "each day at most once")
      .refine((days) => days.every((d) => d.start < d.end), "a day ends after it starts"),
  });
export type WorkingHours = z.infer<typeof workingHoursSchema>;

export const FORWARDING_MODES = ["off", "always", "unanswered", "outside-hours"] as const;
export type ForwardingMode = (typeof FORWARDING_MODES)[number];

export const voicemailSettingsSchema = z.object({
  enabled: z.boolean(),
  // How long a call rings before it goes to voicemail (or is forwarded when unanswered).
  ringSeconds: z.number().int().min(5).max(120),
});

export const forwardingSchema = z.object({
  mode: z.enum(FORWARDING_MODES),
  // E.164; required unless the mode is "off".
  number: z.string().nullable(),
});

export const greetingInfoSchema = z.object({
  custom: z.boolean(),
  durationSeconds: z.number().min(0).nullable(),
  updatedAt: z.string().nullable(),
});

export const callHandlingSchema = z.object({
  user: z.object({ id: z.string(), name: z.string() }),
  voicemail: voicemailSettingsSchema,
  greeting: greetingInfoSchema,
  workingHours: workingHoursSchema.nullable(),
  forwarding: forwardingSchema,
});
export type CallHandling = z.infer<typeof callHandlingSchema>;

// PUT {base}: the voicemail and forwarding choices (working hours have their own path).
export const callHandlingUpdateSchema = z.object({
  voicemail: voicemailSettingsSchema,
  forwarding: forwardingSchema,
});
export type CallHandlingUpdate = z.infer<typeof callHandlingUpdateSchema>;
