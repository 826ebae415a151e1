import { useState } from "react";
import { browserStorage } from "@/shared/session/session-store";
import { readPanelOpen, writePanelOpen } from "../model/panel-setting";

// The panel's open state, kept in local storage.
export function useVoiceAssistPanel(): [boolean, (open: boolean) => void] {
  const [open, setOpen] = useState(() => readPanelOpen(browserStorage()));
  return [
    open,
    (next) => {
      writePanelOpen(browserStorage(), next);
      setOpen(next);
    },
  ];
}
