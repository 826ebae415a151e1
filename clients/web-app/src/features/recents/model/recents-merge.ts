// The recent-calls list: the back-end's call sessions merged with the calls this device made or
// took that the back-end does not know yet.
import type { CallSession } from "@/contracts/api/call-sessions.schemas";
import { recentCallState, type RecentCallState } from "@/shared/calls/outcome";
import type { LocalRecent } from "./local-recents";

export const RECENTS_SHOWN = 25;

export interface RecentCall {
  key: string;
  source: "server" | "local";
  direction: "inbound" | "outbound";
  remoteNumber: string;
  remoteName: string | null;
  startedAt: string;
  durationSeconds: number | null;
  /** False while the call is still going on. */
  ended: boolean;
  /** Whether anyone talked: the call was answered. */
  answered: boolean;
  state: RecentCallState;
  hangupCause: string | null;
  endDisposition: string | null;
}

export function recentKey(entry: { id: string; providerCallId: string | null }): string {
  return entry.providerCallId ?? entry.id;
}

function fromServer(session: CallSession): RecentCall {
  const remote = session.direction === "inbound" ? session.callerNumber : session.calleeNumber;
  return {
    key: recentKey(session),
    source: "server",
    direction: session.direction,
    remoteNumber: remote ?? "unknown",
    remoteName: session.remoteName,
    startedAt: session.startedAt,
    durationSeconds: session.durationSeconds,
    ended: session.endedAt !== null,
    answered: session.answeredAt !== null,
    state: recentCallState(session.endDisposition, session.hangupCause),
    hangupCause: session.hangupCause,
    endDisposition: session.endDisposition,
  };
}

function fromLocal(entry: LocalRecent): RecentCall {
  return {
    key: recentKey(entry),
    source: "local",
    direction: entry.direction,
    remoteNumber: entry.remoteNumber,
    remoteName: entry.displayName,
    startedAt: entry.startedAt,
    durationSeconds: entry.durationSeconds,
    ended: true,
    answered: entry.answeredAt !== null,
    state: recentCallState(entry.endDisposition, entry.hangupCause),
    hangupCause: entry.hangupCause,
    endDisposition: entry.endDisposition,
  };
}

function startTime(call: RecentCall): number {
  const at = Date.parse(call.startedAt);
  return Number.isNaN(at) ? 0 : at;
}

export interface MergedRecents {
  shown: RecentCall[];
  /** The local list without the calls the back-end already has. */
  local: LocalRecent[];
}

export function mergeRecents(server: readonly CallSession[], local: readonly LocalRecent[]): MergedRecents {
  const serverKeys = new Set(server.map(recentKey));
  const keptLocal = local.filter((entry) => !serverKeys.has(recentKey(entry)));
  const seen = new Set<string>();
  const calls: RecentCall[] = [];
  for (const call of [...server.map(fromServer), ...keptLocal.map(fromLocal)]) {
    if (seen.has(call.key)) continue;
    seen.add(call.key);
    calls.push(call);
  }
  // Newest first; equal start times keep the server's order before the local one's.
  const shown = calls
    .map((call, index) => ({ call, index }))
    .sort((a, b) => startTime(b.call) - startTime(a.call) || a.index - b.index)
    .slice(0, RECENTS_SHOWN)
    .map(({ call }) => call);
  return { shown, local: keptLocal };
}
