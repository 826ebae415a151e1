import type { Activity } from "../../../../clients/web-app/src/contracts/api/contacts.schemas";
import type { CallSessionRecord, ContactNoteRecord, ContactRecord, Store, UserRecord } from "../store/store";

// A contact's history: the workspace's calls with the contact's numbers, the notes written about
// the contact and, when the messaging area is there, the text messages. Newest first.

export const ACTIVITY_LIMIT = 50;

export type ActivitySource = (store: Store, contact: ContactRecord, viewer: UserRecord) => Activity[];

// Other areas (messages) add what they know about a contact here.
export const activitySources: ActivitySource[] = [callActivity, notesActivity];

export function contactActivity(store: Store, contact: ContactRecord, viewer: UserRecord): Activity[] {
  return activitySources
    .flatMap((source) => source(store, contact, viewer))
    .sort((a, b) => Date.parse(b.at) - Date.parse(a.at))
    .slice(0, ACTIVITY_LIMIT);
}

function remoteOf(session: CallSessionRecord): string {
  return session.direction === "inbound" ? session.fromNumber : session.toNumber;
}

function callSummary(session: CallSessionRecord): string {
  switch (session.status) {
    case "completed":
      return "Answered";
    case "missed":
      return "Missed";
    case "voicemail":
      return "Voicemail";
    case "in_progress":
      return "In progress";
  }
}

const SEES_TEAM_CALLS = new Set(["owner", "admin", "supervisor"]);

// The calls the viewer may open: their own, the shared boxes' (no one's), and the team's for
// supervisors and admins.
function callActivity(store: Store, contact: ContactRecord, viewer: UserRecord): Activity[] {
  const numbers = new Set(contact.phoneNumbers.map((n) => n.e164));
  const team = viewer.roles.some((role) => SEES_TEAM_CALLS.has(role.toLowerCase()));
  const entries: Activity[] = [];
  for (const session of store.callSessions.values()) {
    if (session.workspaceId !== contact.workspaceId) continue;
    if (!team && session.userId !== viewer.id && session.userId !== "") continue;
    if (session.contactId !== contact.id && !numbers.has(remoteOf(session))) continue;
    const user = store.users.get(session.userId);
    entries.push({
      id: `call-${session.id}`,
      kind: "call",
      at: session.startedAt,
      direction: session.direction,
      summary: callSummary(session),
      durationSeconds: session.durationSeconds,
      callSessionId: session.id,
      conversationId: null,
      author: user ? { id: user.id, name: user.name } : null,
    });
  }
  return entries;
}

export function noteActivity(store: Store, note: ContactNoteRecord): Activity {
  const author = store.users.get(note.authorId);
  return {
    id: note.id,
    kind: "note",
    at: note.at,
    direction: null,
    summary: note.text,
    durationSeconds: null,
    callSessionId: null,
    conversationId: null,
    author: author ? { id: author.id, name: author.name } : null,
  };
}

function notesActivity(store: Store, contact: ContactRecord): Activity[] {
  return [...store.contactNotes.values()].filter((n) => n.contactId === contact.id).map((n) => noteActivity(store, n));
}
