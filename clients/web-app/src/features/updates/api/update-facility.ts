// The desktop program's update facility, reached through the host bridge. Loaded on demand (a
// chunk of its own): only the desktop program ever checks for updates.
import { z } from "zod";
import { DESKTOP_EVENTS, HOST_OPERATIONS } from "@/contracts/desktop-bridge/names";
import { invoke, listen } from "@/shared/desktop/bridge";

export const updateSchema = z.object({
  rid: z.number(),
  version: z.string(),
  currentVersion: z.string().optional(),
  date: z.string().nullable().optional(),
  body: z.string().nullable().optional(),
});
export type PendingUpdate = z.infer<typeof updateSchema>;

export const downloadEventSchema = z.object({
  rid: z.number().optional(),
  event: z.enum(["Started", "Progress", "Finished"]),
  data: z.unknown().optional(),
});
export type DownloadEvent = z.infer<typeof downloadEventSchema>;

export const DOWNLOAD_PROGRESS_EVENT = DESKTOP_EVENTS.updaterDownloadProgress;

// A reply of the wrong shape fails as the bridge's unreadable replies do, with a short text for the log.
function parsed<T>(schema: z.ZodType<T>, operation: string, reply: unknown): T {
  const result = schema.safeParse(reply);
  if (!result.success) throw `invalid reply from ${operation}`;
  return result.data;
}

export async function checkForUpdate(headers: [string, string][], timeoutMs: number): Promise<PendingUpdate | null> {
  const reply = await invoke(HOST_OPERATIONS.updaterCheck, { headers, timeout: timeoutMs });
  return reply === null || reply === undefined ? null : parsed(updateSchema, HOST_OPERATIONS.updaterCheck, reply);
}

// Downloads the update's package; resolves with the package's resource id.
export async function downloadUpdate(update: PendingUpdate, onEvent: (event: DownloadEvent) => void): Promise<number> {
  const stop = await listen<unknown>(DOWNLOAD_PROGRESS_EVENT, (payload) => {
    const parsed = downloadEventSchema.safeParse(payload);
    if (parsed.success && (parsed.data.rid === undefined || parsed.data.rid === update.rid)) onEvent(parsed.data);
  });
  try {
    return parsed(z.number(), HOST_OPERATIONS.updaterDownload, await invoke(HOST_OPERATIONS.updaterDownload, { rid: update.rid }));
  } finally {
    stop();
  }
}

export async function installUpdate(update: PendingUpdate, bytesRid: number): Promise<void> {
  await invoke(HOST_OPERATIONS.updaterInstall, { rid: update.rid, bytesRid });
}
