import type { HttpClient } from "@/shared/api/http-client";
import { type StartMonitorBody, monitorReplySchema, startMonitorReplySchema } from "@/contracts/api/callcenter.schemas";

// POST /v1/calls/monitors, GET /v1/calls/monitors/{id}, POST /v1/calls/monitors/{id}/stop
export function monitorApi(http: HttpClient) {
  const one = (id: string) => `/v1/calls/monitors/${encodeURIComponent(id)}`;
  return {
    start: (body: StartMonitorBody) => http.requestParsed("/v1/calls/monitors", startMonitorReplySchema, { method: "POST", body }),
    read: (id: string) => http.requestParsed(one(id), monitorReplySchema),
    stop: (id: string) => http.requestParsed(`${one(id)}/stop`, monitorReplySchema, { method: "POST", body: {} }),
  };
}
