import { queryOptions } from "@tanstack/react-query";
import { z } from "zod";
import type { HttpClient } from "@/shared/api/http-client";
import { WAV_MEDIA_TYPE } from "../model/wav";
import {
  type CallHandlingUpdate,
  type WorkingHours,
  callHandlingSchema,
  greetingInfoSchema,
} from "@/contracts/api/call-handling.schemas";

// Whose call handling: the signed-in user's own, or a member's as an administrator sees it.
export type CallHandlingTarget = { kind: "me" } | { kind: "member"; userId: string };

export function callHandlingBase(target: CallHandlingTarget): string {
  return target.kind === "me" ? "/v1/me/call-handling" : `/v1/members/${encodeURIComponent(target.userId)}/call-handling`;
}

export const callHandlingKeys = {
  all: (workspaceId: string, viewerId: string) => ["call-handling", workspaceId, viewerId] as const,
  target: (workspaceId: string, viewerId: string, target: CallHandlingTarget) =>
    [...callHandlingKeys.all(workspaceId, viewerId), target.kind === "me" ? "me" : target.userId] as const,
};

export function callHandlingQuery(http: HttpClient, workspaceId: string, viewerId: string, target: CallHandlingTarget) {
  return queryOptions({
    queryKey: callHandlingKeys.target(workspaceId, viewerId, target),
    queryFn: ({ signal }) => http.requestParsed(callHandlingBase(target), callHandlingSchema, { signal }),
    staleTime: 30_000,
  });
}

export function saveCallHandling(http: HttpClient, target: CallHandlingTarget, body: CallHandlingUpdate) {
  return http.requestParsed(callHandlingBase(target), callHandlingSchema, { method: "PUT", body });
}

export function saveWorkingHours(http: HttpClient, target: CallHandlingTarget, hours: WorkingHours) {
  return http.requestParsed(`${callHandlingBase(target)}/working-hours`, callHandlingSchema, { method: "PUT", body: hours });
}

export function clearWorkingHours(http: HttpClient, target: CallHandlingTarget) {
  return http.requestParsed(`${callHandlingBase(target)}/working-hours`, callHandlingSchema, { method: "DELETE" });
}

export async function uploadGreeting(http: HttpClient, target: CallHandlingTarget, wav: Uint8Array): Promise<void> {
  await http.requestParsed(`${callHandlingBase(target)}/greeting`, z.object({ greeting: greetingInfoSchema }), {
    method: "POST",
    body: wav,
    headers: { "content-type": WAV_MEDIA_TYPE },
  });
}

// The current custom greeting, never from a cache.
export function greetingAudio(http: HttpClient, target: CallHandlingTarget): Promise<Blob> {
  return http.requestBlob(`${callHandlingBase(target)}/greeting/audio`, { cache: "no-store" });
}

export async function deleteGreeting(http: HttpClient, target: CallHandlingTarget): Promise<void> {
  await http.request(`${callHandlingBase(target)}/greeting`, { method: "DELETE" });
}
