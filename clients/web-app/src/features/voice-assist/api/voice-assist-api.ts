import { z } from "zod";
import type { HttpClient } from "@/shared/api/http-client";
import type { VoiceAssistApi } from "../model/voice-assist-session";
import { invokeReplySchema, proposalSchema, sessionSchema, turnReplySchema } from "@/contracts/api/voice-assist.schemas";

const id = encodeURIComponent;

export function voiceAssistApi(http: HttpClient, surface: "desktop" | "web", pathname: () => string): VoiceAssistApi {
  return {
    createSession: () =>
      http.requestParsed("/v1/agent-control/realtime/session", sessionSchema, { method: "POST", body: { surface, pathname: pathname().slice(0, 200) } }),
    // The connect reply is plain text, not JSON.
    connect: (sessionId) =>
      http.requestParsed("/v1/agent-control/realtime/connect", z.string(), { method: "POST", body: { sessionId }, reply: "text" }),
    turn: (sessionId, body) => http.requestParsed(`/v1/agent-control/sessions/${id(sessionId)}/turns`, turnReplySchema, { method: "POST", body }),
    propose: (sessionId, toolCall) => http.requestParsed("/v1/agent-control/tools/propose", proposalSchema, { method: "POST", body: { sessionId, toolCall } }),
    invoke: (sessionId, proposalId) => http.requestParsed("/v1/agent-control/tools/invoke", invokeReplySchema, { method: "POST", body: { sessionId, proposalId } }),
    end: (sessionId) => http.request(`/v1/agent-control/sessions/${id(sessionId)}/end`, { method: "POST", body: {} }),
  };
}
