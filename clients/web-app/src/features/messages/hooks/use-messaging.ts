import { useQuery } from "@tanstack/react-query";
import { useHttpClient } from "@/shared/api/http-context";
import { useIdentity } from "@/shared/session/use-identity";
import { messagingSettingsQuery, sendersQuery } from "../api/messages-api";
import type { MessagingSettings, Sender } from "@/contracts/api/messages.schemas";

const DEFAULTS: MessagingSettings = { defaultSenderId: null, signature: null, enterToSend: true };

/** The user's lines and texting settings, with the line a new message goes from. */
export function useMessaging(): { senders: Sender[]; settings: MessagingSettings; defaultSender: Sender | null; loading: boolean; error: unknown } {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const senders = useQuery(sendersQuery(http, workspaceId));
  const settings = useQuery(messagingSettingsQuery(http, workspaceId));
  const list = senders.data?.senders ?? [];
  const current = settings.data ?? DEFAULTS;
  const defaultSender = list.find((s) => s.id === current.defaultSenderId) ?? list[0] ?? null;
  return { senders: list, settings: current, defaultSender, loading: senders.isPending, error: senders.error };
}
