// The provider's browser signalling as the SDK speaks it: JSON-RPC 2.0 over a WebSocket, methods
// named "login" and "telnyx_rtc.*". Only what the wire double needs to read and write.

export interface RpcMessage {
  jsonrpc?: string;
  id?: string | number;
  method?: string;
  params?: Record<string, unknown>;
  result?: unknown;
  error?: unknown;
}

export const METHOD = {
  login: "login",
  invite: "telnyx_rtc.invite",
  answer: "telnyx_rtc.answer",
  media: "telnyx_rtc.media",
  candidate: "telnyx_rtc.candidate",
  endOfCandidates: "telnyx_rtc.endOfCandidates",
  bye: "telnyx_rtc.bye",
  modify: "telnyx_rtc.modify",
  info: "telnyx_rtc.info",
  ringing: "telnyx_rtc.ringing",
  ping: "telnyx_rtc.ping",
  gatewayState: "telnyx_rtc.gatewayState",
} as const;

export function parseRpc(text: string): RpcMessage | null {
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as RpcMessage) : null;
  } catch {
    return null;
  }
}

export function result(id: RpcMessage["id"], value: Record<string, unknown>): string {
  return JSON.stringify({ jsonrpc: "2.0", id, result: value });
}

export function rpcError(id: RpcMessage["id"], code: number, message: string): string {
  return JSON.stringify({ jsonrpc: "2.0", id, error: { code, message } });
}

let requestSequence = 0;

export function request(method: string, params: Record<string, unknown>): string {
  requestSequence += 1;
  return JSON.stringify({ jsonrpc: "2.0", id: `double-${Date.now().toString(36)}-${requestSequence}`, method, params });
}

// The gateway's registration state, which the SDK reads as "ready" when it is REGED.
export function gatewayState(state: "REGED" | "UNREGED" | "FAILED"): string {
  requestSequence += 1;
  return JSON.stringify({ jsonrpc: "2.0", id: `gateway-${requestSequence}`, result: { params: { state } } });
}

// The call id of a request from the SDK: its dialog's callID, or the params' own.
export function callIdOf(message: RpcMessage): string | null {
  const params = message.params ?? {};
  const dialog = params.dialogParams as Record<string, unknown> | undefined;
  const id = dialog?.callID ?? params.callID;
  return typeof id === "string" && id !== "" ? id : null;
}

export function dialogOf(message: RpcMessage): Record<string, unknown> {
  const dialog = message.params?.dialogParams;
  return typeof dialog === "object" && dialog !== null ? (dialog as Record<string, unknown>) : {};
}

export function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}
