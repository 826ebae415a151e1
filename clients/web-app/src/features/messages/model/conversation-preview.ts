import { isolated } from "@/shared/text/outside-text";
import type { Conversation } from "@/contracts/api/messages.schemas";

/**
 * The line under a conversation's name: its last text, with "You: " before the viewer's own. On a
 * shared line the last text may be a teammate's, so it carries their first name instead.
 */
export function conversationPreview(conversation: Pick<Conversation, "lastMessage">, viewerId: string): string {
  const last = conversation.lastMessage;
  if (!last) return "";
  // The text and the teammate's name come from outside: isolated within our own words.
  const text = last.body === null ? "Message removed" : isolated(last.body);
  if (last.direction !== "outbound") return text;
  if (!last.author || last.author.id === viewerId) return `You: ${text}`;
  const first = last.author.name.trim().split(/\s+/)[0];
  return `${first ? isolated(first) : "A teammate"}: ${text}`;
}
