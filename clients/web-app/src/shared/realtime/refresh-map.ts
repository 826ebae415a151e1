// What each publication, and each (re)subscription, makes the application read again.
import type { ChannelKind } from "./channels";
import {
  APP_COMMAND,
  CALL_SESSION_UPDATED,
  LIVE_BOARD_HINTS,
  TEXTING_REGISTRATION_UPDATED,
  THREAD_READ,
  WRAPUP_TYPES,
  type Publication,
} from "@/contracts/api/realtime.schemas";

export type RefreshTarget =
  /** The list of text conversations. */
  | "conversations"
  /** The messages of the open conversation. */
  | "conversation-thread"
  | "recents"
  | "call-details"
  | "wrap-ups"
  /** A hint for the live board, which schedules its own read. */
  | "live-board"
  /** Texting sender registrations and the numbers they clear. */
  | "texting-registrations";

/** Targets whose refresh waits this long, so that a burst of publications reads once. */
export const BATCHED_TARGETS: Partial<Record<RefreshTarget, number>> = {
  recents: 100,
  "call-details": 100,
};

const liveBoardHints = new Set<string>(LIVE_BOARD_HINTS);
const wrapupTypes = new Set<string>(WRAPUP_TYPES);

export function refreshTargets(kind: ChannelKind, publication: Publication): RefreshTarget[] {
  const { type } = publication;
  const targets: RefreshTarget[] = [];
  if (type.startsWith("message.")) {
    if (kind === "company") {
      targets.push("conversations");
      if (type !== THREAD_READ) targets.push("conversation-thread");
    }
    return targets;
  }
  if (type === CALL_SESSION_UPDATED && (kind === "company" || kind === "user")) {
    targets.push("recents", "call-details");
  }
  if (wrapupTypes.has(type) && kind === "user") targets.push("wrap-ups");
  if (liveBoardHints.has(type) && kind !== "user") targets.push("live-board");
  if (type === TEXTING_REGISTRATION_UPDATED && kind === "company") targets.push("texting-registrations");
  return targets;
}

/** Everything a channel's publications can change, read again after every (re)subscribe. */
export function resubscribeTargets(kind: ChannelKind): RefreshTarget[] {
  switch (kind) {
    case "company":
      return ["conversations", "conversation-thread", "recents", "call-details", "live-board", "texting-registrations"];
    case "user":
      return ["recents", "call-details", "wrap-ups"];
    case "supervisor":
      return ["live-board"];
  }
}

/** Whether the publication is an app command for this user. */
export function isAppCommand(kind: ChannelKind, publication: Publication): boolean {
  return kind === "user" && publication.type === APP_COMMAND;
}
