import type { HttpClient } from "../api/http-client";
import { type PlaybackKind, playbackGrantSchema } from "@/contracts/api/call-details.schemas";

export class PlaybackError extends Error {
  constructor(readonly status: number) {
    super(`audio request failed with ${status}`);
    this.name = "PlaybackError";
  }
}

/**
 * A call's voicemail or recording as bytes: a short-lived grant from the API, then the audio from
 * the address it names, never from a cache. The page plays it from a blob: address, which the
 * desktop program's content policy allows for media.
 */
export async function fetchCallAudio(http: HttpClient, callSessionId: string, kind: PlaybackKind, signal?: AbortSignal): Promise<Blob> {
  const grant = await http.requestParsed(`/call-sessions/${encodeURIComponent(callSessionId)}/playback-grant`, playbackGrantSchema, {
    method: "POST",
    body: { kind },
    signal,
  });
  const response = await fetch(grant.url, { cache: "no-store", signal });
  if (!response.ok) throw new PlaybackError(response.status);
  return response.blob();
}
