import { useRef } from "react";
import { useNavigate } from "@/shared/router/use-navigate";
import { usePreparedCallStore } from "@/shared/prepared-call/prepared-call-context";
import { useRealtimeEvents } from "@/shared/realtime/realtime-provider";
import { useToast } from "@/shared/ui/toast";
import { SeenCommands, commandAction } from "../model/app-command";

/** Carries out the agent clients' commands that reach the signed-in user's channel. */
export function useAppCommands(now: () => number = Date.now): void {
  const navigate = useNavigate();
  const toast = useToast();
  const prepared = usePreparedCallStore();
  const seen = useRef(new SeenCommands());
  useRealtimeEvents((event) => {
    if (event.kind !== "app-command" || !seen.current.first(event.command.commandId)) return;
    const action = commandAction(event.command, now());
    switch (action.kind) {
      case "navigate":
        void navigate(action.path);
        toast.show(action.text);
        return;
      case "fail":
        toast.show(action.text, "error");
        return;
      case "prepare-call": {
        const { kind: _kind, ...call } = action;
        if (prepared.offer(call)) void navigate("/phone");
        return;
      }
      case "ignore":
        console.warn(`[app-command] ignored a command (${action.reason})`);
        return;
    }
  });
}
