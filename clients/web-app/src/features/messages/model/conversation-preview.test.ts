import { describe, expect, it } from "vitest";
import { isolated } from "@/shared/text/outside-text";
import type { Message } from "@/contracts/api/messages.schemas";
import { conversationPreview } from "./conversation-preview";

const message = (over: Partial<Message>): Message => ({
  id: "m1",
  conversationId: "c1",
  direction: "outbound",
  body: "See you at 10.",
  bodyRemovedAt: null,
  status: "delivered",
  author: { id: "u-me", name: "Alex Agent" },
  createdAt: "2026-12-14T10:00:00.000Z",
  ...over,
});

describe("conversationPreview", () => {
  it.each([
    ["no message yet", null, ""],
    ["a received text", message({ direction: "inbound", author: null, status: "received" }), isolated("See you at 10.")],
    ["the viewer's own text", message({}), `You: ${isolated("See you at 10.")}`],
    ["a text with no author (sent by the system)", message({ author: null }), `You: ${isolated("See you at 10.")}`],
    ["a teammate's text on a shared line", message({ author: { id: "u-sam", name: "Sam Supervisor" } }), `${isolated("Sam")}: ${isolated("See you at 10.")}`],
    ["a teammate with a blank name", message({ author: { id: "u-x", name: "  " } }), `A teammate: ${isolated("See you at 10.")}`],
    ["a removed body", message({ body: null, bodyRemovedAt: "2026-12-14T11:00:00.000Z" }), "You: Message removed"],
  ])("%s", (_, lastMessage, expected) => {
    expect(conversationPreview({ lastMessage }, "u-me")).toBe(expected);
  });
});
