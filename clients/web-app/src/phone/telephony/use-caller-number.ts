import { useQuery } from "@tanstack/react-query";
import { useHttpClient } from "@/shared/api/http-context";
import { callerIdQuery, callerNumberInUse } from "./caller-id";
import { useLineState } from "./telephony-context";

export interface CallerNumberView {
  // The outbound caller number in use; null when none is set.
  number: string | null;
  // Not known yet: the seat's choice is still loading.
  loading: boolean;
}

export function useCallerNumber(): CallerNumberView {
  const http = useHttpClient();
  const line = useLineState();
  const seat = useQuery({ ...callerIdQuery(http, line.seatId ?? ""), enabled: line.seatId !== null });
  const number = callerNumberInUse(line.callerNumber, seat.data);
  return { number, loading: number === null && line.seatId !== null && seat.isPending };
}
