import type { HttpClient } from "@/shared/api/http-client";
import { callReportReplySchema, type CallReportBody, type CallReportReply } from "@/contracts/api/call-reports.schemas";

// POST /call-reports
export function postCallReport(http: HttpClient, body: CallReportBody): Promise<CallReportReply> {
  return http.requestParsed("/call-reports", callReportReplySchema, { method: "POST", body });
}
