import { z } from "zod";

// PUT /v1/me/app-presence: tells the back-end this application is open and where, so that agent
// clients can drive it. DELETE /v1/me/app-presence/{clientInstanceId} says it closed. Both answer
// 204 without a body.
export const appPresenceBodySchema = z.object({
  clientInstanceId: z.string().uuid(),
  surface: z.enum(["desktop", "web"]),
  pathname: z.string().startsWith("/").max(2048),
  viewId: z.string().min(1).max(64),
});
export type AppPresenceBody = z.infer<typeof appPresenceBodySchema>;
