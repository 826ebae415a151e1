import { describe, expect, it } from "vitest";
import type { ApiError } from "@/shared/api/api-error";
import { QueryClient } from "@tanstack/react-query";
import { callDetailQuery, followupApi, transcriptQuery } from "@/shared/calls/call-details-api";
import { type Followup, inboxListSchema } from "@/contracts/api/call-details.schemas";
import { fetchCallAudio } from "@/shared/playback/playback";
import { isolated } from "@/shared/text/outside-text";
import { useDevBackend } from "@/test/dev-backend";
import { failure, signedInClient } from "@/test/signed-in-client";
import { followupActions, followupText } from "./inbox-text";

const dev = useDevBackend();

const me = { id: "u1", name: "Alex Agent" };
const sam = { id: "u2", name: "Sam Supervisor" };
const followup = (state: Followup["state"], claimedBy: typeof me | null = null, handledBy: typeof me | null = null): Followup => ({
  state,
  claimedBy,
  claimedAt: claimedBy ? "2026-01-01T00:00:00Z" : null,
  handledBy,
  handledAt: handledBy ? "2026-01-01T00:10:00Z" : null,
});

describe("a shared box's call", () => {
  it.each<[string, Followup, string, { claim: boolean; markHandled: boolean }]>([
    ["open", followup("open"), "Open", { claim: true, markHandled: true }],
    ["claimed by the user", followup("claimed", me), "Claimed by you", { claim: false, markHandled: true }],
    ["claimed by a teammate", followup("claimed", sam), `Claimed by ${isolated("Sam Supervisor")}`, { claim: false, markHandled: false }],
    ["handled by a teammate", followup("handled", sam, sam), `Handled by ${isolated("Sam Supervisor")}`, { claim: false, markHandled: false }],
    ["handled by the user", followup("handled", me, me), "Handled by you", { claim: false, markHandled: false }],
  ])("%s", (_name, state, text, actions) => {
    expect(followupText(state, me.id)).toBe(text);
    expect(followupActions(state, me.id)).toEqual(actions);
  });

  it("is claimed by one user at a time, and the others are told who has it", async () => {
    const { users } = await dev.workspace();
    const agent = await signedInClient(users.agent);
    const supervisor = await signedInClient(users.supervisor);
    const list = await agent.requestParsed("/call-sessions?view=inbox&state=open", inboxListSchema);
    const call = list.items.find((c) => c.remoteName === "Priya Patel" && c.voicemail);
    expect(call?.followup?.state).toBe("open");
    expect((await followupApi.claim(agent, call!.id)).followup.claimedBy?.name).toBe("Alex Agent");
    // Claiming again changes nothing; a teammate is refused with who has it.
    expect((await followupApi.claim(agent, call!.id)).followup.state).toBe("claimed");
    const refused = await failure(followupApi.claim(supervisor, call!.id));
    expect([(refused as ApiError).status, refused.message]).toEqual([409, "Alex Agent already claimed this."]);
    const notYours = await failure(followupApi.handled(supervisor, call!.id));
    expect(notYours.message).toBe("Alex Agent claimed this; only they can mark it handled.");
    expect((await followupApi.handled(agent, call!.id)).followup.handledBy?.name).toBe("Alex Agent");
    expect((await failure(followupApi.claim(supervisor, call!.id))).message).toBe("Alex Agent already handled this.");
  });

  it("plays audio through a grant, reads a transcript, and says none when a call has no transcript", async () => {
    const { users } = await dev.workspace();
    const agent = await signedInClient(users.agent);
    const list = await agent.requestParsed("/call-sessions?view=inbox&state=open", inboxListSchema);
    const voicemail = list.items.find((c) => c.voicemail)!;
    const audio = await fetchCallAudio(agent, voicemail.id, "voicemail");
    const header = new TextDecoder().decode(new Uint8Array(await audio.arrayBuffer()).slice(0, 12));
    expect(header.startsWith("RIFF") && header.endsWith("WAVE")).toBe(true);
    // A missed call has neither transcript nor voicemail.
    const missed = list.items.find((c) => !c.voicemail)!;
    const transcript = new QueryClient();
    expect(await transcript.fetchQuery(transcriptQuery(agent, "w", users.agent.id, missed.id))).toBeNull();
    expect((await failure(fetchCallAudio(agent, missed.id, "voicemail"))).message).toBe("This call has no voicemail.");
    const detail = await transcript.fetchQuery(callDetailQuery(agent, "w", users.agent.id, voicemail.id));
    expect(detail.mailbox?.name).toBeTruthy();
  });
});
