import { describe, expect, it } from "vitest";
import { ApiError } from "@/shared/api/api-error";
import { useDevBackend } from "@/test/dev-backend";
import { failure, signedInClient } from "@/test/signed-in-client";
import { messagesApi } from "./messages-api";
import { contactDetailSchema, contactListSchema } from "@/contracts/api/contacts.schemas";
import { conversationListSchema, senderListSchema } from "@/contracts/api/messages.schemas";

const dev = useDevBackend();

describe("the messaging paths", () => {
  it("answer with the texts the screens show", async () => {
    const { users } = await dev.workspace();
    const http = await signedInClient(users.agent);
    const { senders } = await http.requestParsed("/conversations/senders", senderListSchema);
    const own = senders.find((s) => !s.shared);
    const shared = senders.find((s) => s.shared);
    const list = await http.requestParsed("/conversations?limit=100", conversationListSchema);
    const optedOut = list.items.find((c) => c.optedOut);
    const other = list.items.find((c) => !c.optedOut && c.lastMessage);
    expect(own && shared && optedOut && other).toBeTruthy();
    const cases: Array<[string, Promise<unknown>, string]> = [
      ["a recipient who opted out", messagesApi.send(http, { senderId: shared!.id, to: optedOut!.counterpartNumber, body: "Hi" }, "k1"), "This recipient opted out. They must text START before you can send again."],
      ["a line that is not the user's", messagesApi.send(http, { senderId: "num_nobody", to: "+15125550100", body: "Hi" }, "k2"), "This number doesn't belong to your workspace."],
      ["a text to the line itself", messagesApi.send(http, { senderId: own!.id, to: own!.e164, body: "Hi" }, "k3"), "The sender or recipient of this message isn't valid."],
      ["a message of another conversation", messagesApi.removeBody(http, optedOut!.id, other!.lastMessage!.id), "This message doesn't belong to this conversation. Refresh and try again."],
      ["an empty text", messagesApi.send(http, { senderId: own!.id, to: "+15125550100", body: " " }, "k4"), "That didn't go through — some of the information wasn't valid. Please try again."],
    ];
    for (const [name, request, text] of cases) {
      const error = await failure(request);
      expect(error, name).toBeInstanceOf(ApiError);
      expect(error.message, name).toBe(text);
    }
  });

  it("sends once however often a send with the same key is repeated", async () => {
    const { users } = await dev.workspace();
    const http = await signedInClient(users.agent);
    const { senders } = await http.requestParsed("/conversations/senders", senderListSchema);
    const body = { senderId: senders[0]!.id, to: "+15125550111", body: "Are you free at 3?" };
    const [a, b] = await Promise.all([messagesApi.send(http, body, "same-key"), messagesApi.send(http, body, "same-key")]);
    expect(a.message.id).toBe(b.message.id);
  });

  it("shows in a contact's activity only the texts of lines the viewer texts from", async () => {
    const { users } = await dev.workspace();
    const http = await signedInClient(users.owner);
    const { items } = await http.requestParsed("/v1/contacts?phone=%2B14155550142", contactListSchema);
    const { activity } = await http.requestParsed(`/v1/contacts/${items[0]!.id}`, contactDetailSchema);
    const { items: conversations } = await http.requestParsed("/conversations?limit=100", conversationListSchema);
    const mine = new Set(conversations.map((c) => c.id));
    const texts = activity.filter((a) => a.kind === "message");
    // Everyone has a thread with Priya on their own line; the owner sees only their own.
    expect(texts.length).toBe(4);
    expect(texts.every((a) => a.conversationId !== null && mine.has(a.conversationId))).toBe(true);
  });
});
